#include "terminal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace vorlogctl {
namespace {

pid_t g_pager = -1;
std::string g_pagerName;

bool InPath(const char* name, const EnvLookup& env) {
    const char* path = env("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t colon = dirs.find(':', start);
        if (colon == std::string::npos) colon = dirs.size();
        // An empty entry is the current directory, as execvp takes it.
        const std::string candidate = (colon == start ? std::string(".") : dirs.substr(start, colon - start)) + "/" + name;
        struct stat st {};
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0) {
            return true;
        }
        start = colon + 1;
    }
    return false;
}

}  // namespace

const char* ProcessEnv(const char* name) { return std::getenv(name); }

bool WantColour(ColourMode mode, bool outputIsTerminal, const EnvLookup& env) {
    if (mode != ColourMode::kAuto) return mode == ColourMode::kAlways;
    if (!outputIsTerminal) return false;
    const char* noColour = env("NO_COLOR");
    if (noColour != nullptr && *noColour != '\0') return false;
    const char* term = env("TERM");
    return term == nullptr || std::strcmp(term, "dumb") != 0;
}

PagerCommand ChoosePager(bool disabled, bool outputIsTerminal, const EnvLookup& env) {
    if (disabled || !outputIsTerminal) return {};
    const char* chosen = env("VORLOG_PAGER");
    if (chosen == nullptr) chosen = env("PAGER");
    if (chosen != nullptr) {
        const std::string text = chosen;
        if (text.find_first_not_of(" \t") == std::string::npos || text == "cat") return {};
        // The user's own command line, with the arguments and quoting the
        // user wrote: the shell reads it exactly as it would for man or git.
        // Nothing of ours is put into it.
        return {{"/bin/sh", "-c", text}};
    }
    if (!InPath("less", env)) return {};
    return {{"less", "-FRX"}};
}

void StartPager(const PagerCommand& command) {
    if (command.argv.empty() || g_pager > 0) return;
    std::fflush(stdout);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "vorlogctl: cannot start the pager: %s\n", std::strerror(errno));
        return;
    }
    std::vector<char*> argv;
    for (const std::string& a : command.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        std::fprintf(stderr, "vorlogctl: cannot start the pager: %s\n", std::strerror(errno));
        close(fds[0]);
        close(fds[1]);
        return;
    }
    if (pid == 0) {
        // The tool ignores SIGPIPE; the pager must not inherit that.
        signal(SIGPIPE, SIG_DFL);
        signal(SIGINT, SIG_DFL);
        dup2(fds[0], STDIN_FILENO);
        // As git does: colour and quitting on one screen for a less the user did not configure.
        setenv("LESS", "FRX", /*overwrite=*/0);
        setenv("LV", "-c", /*overwrite=*/0);
        execvp(argv[0], argv.data());
        std::fprintf(stderr, "vorlogctl: cannot run the pager %s: %s\n", argv[0], std::strerror(errno));
        _exit(127);
    }
    close(fds[0]);
    if (dup2(fds[1], STDOUT_FILENO) < 0) {
        std::fprintf(stderr, "vorlogctl: cannot start the pager: %s\n", std::strerror(errno));
    }
    close(fds[1]);
    g_pager = pid;
    g_pagerName = command.argv.size() == 3 ? command.argv[2] : command.argv[0];
    // Ctrl-C belongs to the pager (less stops waiting for input); quitting
    // it closes the pipe, which ends the tool.
    signal(SIGINT, SIG_IGN);
}

int EndPager(int exitCode) {
    if (g_pager <= 0) return exitCode;
    std::fflush(stdout);
    close(STDOUT_FILENO);
    int status = 0;
    pid_t r;
    do {
        r = waitpid(g_pager, &status, 0);
    } while (r < 0 && errno == EINTR);
    g_pager = -1;
    signal(SIGINT, SIG_DFL);
    if (r < 0) return exitCode;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return exitCode;
    if (WIFEXITED(status)) {
        std::fprintf(stderr, "vorlogctl: the pager '%s' exited with status %d\n", g_pagerName.c_str(),
                     WEXITSTATUS(status));
    } else {
        std::fprintf(stderr, "vorlogctl: the pager '%s' was ended by signal %d\n", g_pagerName.c_str(),
                     WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    }
    return exitCode == 0 ? 1 : exitCode;
}

}  // namespace vorlogctl
