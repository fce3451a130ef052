// The child processes of the native tests: a program started from an
// argument list (no shell), or a function run in a forked child, with stdout
// and stderr kept apart, and a deadline. A child still running at its
// deadline is killed with its process group and the test fails, naming it.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vorlog::testing {

struct ChildOptions {
    // The child's whole environment, "NAME=value" each; unset: this process's.
    std::optional<std::vector<std::string>> environment;
    // Then set on top of it: "NAME=value" sets NAME, a bare "NAME" unsets it.
    std::vector<std::string> env;
    std::string cwd;  // empty: this process's
    // What the child reads on stdin; unset: /dev/null (or a pipe, below).
    std::optional<std::string> input;
    // stdin, stdout and stderr as pipes the test writes and reads
    // (Child::in(), out(), err()), in place of /dev/null and the captures.
    bool inputPipe = false;
    bool outputPipe = false;
    bool errorPipe = false;
    // A descriptor of the test's own as stdout, in place of the captured one.
    int stdoutFd = -1;
    // stdin, stdout and stderr on a new pseudo-terminal, the controlling
    // terminal of a session of the child's own; the test reads what it
    // shows with ReadTerminal(). stdoutFd still takes stdout elsewhere.
    // Programs started from an argument list only.
    bool terminal = false;
    // From the start; a child that outlives it fails the test.
    std::chrono::milliseconds timeout = std::chrono::seconds(60);
};

struct ChildResult {
    std::string command;  // the argument list as one line, for messages
    bool started = false;
    bool timedOut = false;
    int exitCode = -1;  // -1: did not exit normally
    int signal = 0;     // the signal that ended it; 0: none
    std::string out;    // captured stdout (empty with a pipe or a stdoutFd)
    std::string err;    // captured stderr (empty with a pipe)

    bool Exited(int code) const { return started && !timedOut && signal == 0 && exitCode == code; }
    // "exit 0", "signal 9", "timed out", "not started: ..."
    std::string Ending() const;
};

class Child {
public:
    // Starts argv[0] (a path, or a name looked up in PATH) with the
    // arguments argv[1..].
    Child(std::vector<std::string> argv, ChildOptions options = {});
    // Runs body in a forked child; its return value is the exit code.
    // `name` names it in messages. In a process with threads, body may
    // call only what is safe after a fork (execve of what it prepared, say).
    static Child Fork(std::string name, const std::function<int()>& body, ChildOptions options = {});
    // A child still running is killed with its process group, and reaped.
    ~Child();
    Child(Child&& other) noexcept;
    Child& operator=(Child&&) = delete;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    const std::string& command() const { return result_.command; }
    int in() const { return in_; }    // with inputPipe
    int out() const { return out_; }  // with outputPipe
    int err() const { return err_; }  // with errorPipe
    // With terminal: everything shown on it until the child and what it
    // started have closed it, or the deadline passes.
    std::string ReadTerminal();
    void CloseInput();
    // True until it has ended; it is reaped by Wait alone.
    bool Running();
    // Captured stderr so far.
    std::string ErrorsSoFar() const;

    // Waits until the child ends, or its deadline passes, when it is killed
    // and the test fails; then its outcome, with what it wrote.
    ChildResult Wait();
    // Sends sig to the child, then waits as Wait does.
    ChildResult Stop(int sig = SIGTERM);

private:
    Child() = default;
    void Prepare(const ChildOptions& options);
    void AfterStart(const ChildOptions& options);
    void Finish(int status);
    void CloseAll();

    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;  // once reaped
    bool done_ = false;  // Wait has returned
    std::chrono::steady_clock::time_point deadline_;
    std::chrono::milliseconds timeout_{0};
    int in_ = -1, out_ = -1, err_ = -1;             // the test's ends of the pipes
    int terminal_ = -1;                             // the pseudo-terminal's master
    std::string terminalPath_;                      // its other end
    int childIn_ = -1, childOut_ = -1, childErr_ = -1;  // the child's stdin, stdout, stderr
    int outFile_ = -1, errFile_ = -1;               // the captures, read at the end
    int stdoutFd_ = -1;
    ChildResult result_;
};

// Starts argv and waits for it (Child::Wait).
ChildResult RunChild(std::vector<std::string> argv, ChildOptions options = {});

// "a b c" as {"a", "b", "c"}: words split at spaces, nothing else (no
// quoting, no expansion); an argument with a space needs the list form.
std::vector<std::string> Words(const std::string& text);

}  // namespace vorlog::testing
