#include "vorlog/platform/posix/named_objects.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vorlog/platform/posix/errors.h"
#include "vorlog/platform/posix/file_limit.h"
#include "vorlog/platform/posix/fork.h"
#include "vorlog/platform/posix/private_dir.h"

namespace vorlog::posix {
namespace {

constexpr std::uint32_t kMagic = 0x4F4B4C56;  // "VLKO"

// One object's shared segment. Every process that holds the object maps it
// and keeps a shared flock on its file; that lock, not a count, says whether
// anybody still holds the object, and the kernel drops it when a holder dies.
struct Segment {
    std::uint32_t magic;   // written last when the segment is set up
    std::uint32_t layout;  // kLayout of the process that set it up
    char name[MAX_PATH + 1];
    pthread_mutex_t mutex;  // robust: a holder killed inside it does not block the others
    SyncCore core;
};
constexpr std::uint32_t kLayout = (1u << 24) | static_cast<std::uint32_t>(sizeof(Segment));

int RetryFlock(int fd, int op) {
    int r;
    do r = flock(fd, op);
    while (r != 0 && errno == EINTR);
    return r;
}

// A file of the namespace is used only when it is a regular file of this
// user that nobody else may open: /dev/shm is shared by every user.
DWORD CheckOwnFile(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return Win32ErrorFromErrno(errno);
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) return ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
}

bool ValidToken(std::string_view s) {
    if (s.empty() || s.size() > 32) return false;
    for (char c : s) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
            return false;
    }
    return true;
}

// The directory of this user's named objects. Only the user may create
// entries in it, so another user can neither squat a name nor plant a lock:
// $XDG_RUNTIME_DIR/vorlog when the runtime directory is this user's and
// nobody else may write it, otherwise /dev/shm/vorlog-<uid> (memory, and
// the same path for every process of the user, whatever its $TMPDIR). The
// directory is created 0700 and used only while it is a real directory of
// this user without group or other access.
DWORD ObjectDirectory(std::string* dir) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/' && CheckOwnDir(runtime) == ERROR_SUCCESS) {
        std::string base = runtime;
        while (base.size() > 1 && base.back() == '/') base.pop_back();
        *dir = (base == "/" ? std::string() : base) + "/vorlog";
    } else {
        *dir = "/dev/shm/vorlog-" + std::to_string(geteuid());
    }
    return EnsurePrivateDir(*dir);
}

// "<object directory>/<namespace>." where the namespace is the login
// session, or VORLOG_OBJECT_NAMESPACE for tests that must not meet the
// objects of real tracing processes of the same session.
DWORD NamespacePrefix(std::string* prefix) {
    std::string token;
    const char* env = std::getenv("VORLOG_OBJECT_NAMESPACE");
    if (env != nullptr && ValidToken(env)) {
        token = std::string("t") + env;
    } else {
        DWORD session = 0;
        if (!os::ProcessIdToSessionId(os::GetCurrentProcessId(), &session)) session = 0;
        token = 's';  // built by appending: GCC 12 misreports "literal" + string as overlapping
        token += std::to_string(session);
    }
    std::string dir;
    const DWORD error = ObjectDirectory(&dir);
    *prefix = dir + "/" + token + ".";
    return error;
}

bool PlainNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
}

// Object names are case-sensitive, as on Windows; the file name keeps the
// plain characters and escapes the rest. A name too long for a file name is
// hashed; the segment keeps the whole name, so a collision is detected.
std::string ObjectFileName(const std::string& prefix, std::string_view name) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string escaped;
    for (char c : name) {
        if (PlainNameChar(c)) {
            escaped += c;
        } else {
            const auto u = static_cast<unsigned char>(c);
            escaped += '%';
            escaped += kHex[u >> 4];
            escaped += kHex[u & 15];
        }
    }
    if (escaped.size() <= 160) return prefix + "o." + escaped;
    std::uint64_t h = 1469598103934665603ull;
    for (char c : name) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    std::string hashed = prefix + "h.";
    for (int shift = 60; shift >= 0; shift -= 4) hashed += kHex[(h >> shift) & 15];
    return hashed;
}

// Serialises creating, opening and releasing the objects of one namespace
// across the user's processes. A flock dies with its process, so a holder
// killed here blocks nobody. The last release in a namespace removes the
// lock file as well, under the lock; whoever was waiting on the removed
// file then holds a lock that guards nothing, sees that the name no longer
// leads to its file, and starts over.
// Held, within the process, for as long as a NamespaceLock exists. A fork
// waits for it: a child that inherited the descriptor of a namespace lock
// would hold that lock for every process of the user until it exits.
std::mutex g_namespaceLockInProcess;

class NamespaceLock {
public:
    explicit NamespaceLock(const std::string& prefix) : inProcess_(g_namespaceLockInProcess), path_(prefix + "lock") {
        for (int attempt = 0; attempt < 100; ++attempt) {
            fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (fd_ < 0) {
                error_ = Win32ErrorFromErrno(errno);
                return;
            }
            error_ = CheckOwnFile(fd_);
            if (error_ == ERROR_SUCCESS && RetryFlock(fd_, LOCK_EX) != 0) error_ = Win32ErrorFromErrno(errno);
            if (error_ != ERROR_SUCCESS) return;
            struct stat held {}, named {};
            if (fstat(fd_, &held) == 0 && stat(path_.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
                held.st_dev == named.st_dev) {
                return;
            }
            close(fd_);
            fd_ = -1;
        }
        error_ = ERROR_SHARING_VIOLATION;
    }
    ~NamespaceLock() {
        if (fd_ >= 0) close(fd_);  // drops the flock
    }
    NamespaceLock(const NamespaceLock&) = delete;
    NamespaceLock& operator=(const NamespaceLock&) = delete;
    DWORD error() const { return error_; }

    // Removes the files of objects that nobody holds any more (their last
    // holders died or exited without closing), then the lock file itself
    // when no object of the namespace is left. Only while the lock is held:
    // no object is half set up then, so an unheld file is a dead one.
    void Tidy() {
        if (error_ != ERROR_SUCCESS) return;
        const std::size_t slash = path_.rfind('/');
        const std::string dir = path_.substr(0, slash);
        const std::string lockName = path_.substr(slash + 1);
        const std::string token = lockName.substr(0, lockName.size() - std::strlen("lock"));
        DIR* d = opendir(dir.c_str());
        if (d == nullptr) return;
        bool empty = true;
        while (dirent* e = readdir(d)) {
            const std::string_view name = e->d_name;
            if (name.substr(0, token.size()) != token || name == lockName) continue;
            const int fd = openat(dirfd(d), e->d_name, O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
            if (fd >= 0 && CheckOwnFile(fd) == ERROR_SUCCESS && RetryFlock(fd, LOCK_EX | LOCK_NB) == 0 &&
                unlinkat(dirfd(d), e->d_name, 0) == 0) {
                close(fd);
                continue;
            }
            if (fd >= 0) close(fd);
            empty = false;
        }
        closedir(d);
        if (empty) unlink(path_.c_str());
    }

private:
    std::lock_guard<std::mutex> inProcess_;  // released after the descriptor is closed
    std::string path_;
    int fd_ = -1;
    DWORD error_ = ERROR_SUCCESS;
};

class NamedObject;

// This process's open named objects, so that every handle to one name in
// the process shares one mapping and one flock.
struct ProcessObjects {
    std::mutex mutex;
    std::unordered_map<std::string, std::weak_ptr<NamedObject>> byFile;
};

ProcessObjects& Objects() {
    static ProcessObjects* objects = new ProcessObjects;  // leaky: handles may close during exit
    return *objects;
}

class NamedObject final : public Waitable {
public:
    NamedObject(std::string prefix, std::string file, int fd, Segment* segment)
        : prefix_(std::move(prefix)), file_(std::move(file)), fd_(fd), segment_(segment), pid_(getpid()) {}

    ~NamedObject() override {
        ScopedPreserveErrors keep;
        {
            ProcessObjects& objects = Objects();
            std::lock_guard<std::mutex> lock(objects.mutex);
            auto it = objects.byFile.find(file_);
            if (it != objects.byFile.end() && it->second.expired()) objects.byFile.erase(it);
        }
        // A forked child shares the parent's open file description and so its
        // flock: only the process that opened the object may release it.
        if (pid_ != getpid()) {
            munmap(segment_, sizeof(Segment));
            if (fd_ >= 0) close(fd_);
            return;
        }
        NamespaceLock nsLock(prefix_);
        munmap(segment_, sizeof(Segment));
        // Turning our shared lock into an exclusive one succeeds only when no
        // other process holds the object: it is gone, and so is its name.
        // Without the namespace lock the name stays; the next opener finds
        // it unheld and starts it afresh.
        if (nsLock.error() == ERROR_SUCCESS && RetryFlock(fd_, LOCK_EX | LOCK_NB) == 0) unlink(file_.c_str());
        close(fd_);
        nsLock.Tidy();
    }

    std::atomic<std::uint32_t>& Word() override { return segment_->core.word; }
    bool SharedWord() const override { return true; }
    Segment* segment() const { return segment_; }
    // Opened by this process, not inherited through a fork.
    bool OwnedHere() const { return pid_ == getpid(); }

    // In the child of a fork. Its descriptor shares the parent's open file
    // description, and so the parent's flock: kept, it would hold the object
    // for the parent for as long as the child lives. The mapping stays for
    // the handles the child inherited.
    void LetGoInChild() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

protected:
    SyncCore& Lock() override {
        // EOWNERDEAD: a holder died inside the lock. Every update under it is
        // a few independent words, each valid on its own, so the state is
        // taken as it stands.
        if (pthread_mutex_lock(&segment_->mutex) == EOWNERDEAD) pthread_mutex_consistent(&segment_->mutex);
        return segment_->core;
    }
    void Unlock() override { pthread_mutex_unlock(&segment_->mutex); }

private:
    std::string prefix_;
    std::string file_;
    int fd_;
    Segment* segment_;
    pid_t pid_;
};

DWORD SetUpSegment(int fd, std::string_view name, SyncKind kind, bool manualReset, bool initialState,
                   Segment** out) {
    // A segment is shared through its file: under a file-size limit below
    // it the object cannot be made (a resize past the limit would raise
    // SIGXFSZ in the host).
    if (!FitsFileSizeLimit(0, sizeof(Segment))) return ERROR_FILE_TOO_LARGE;
    // Truncating first clears whatever processes that died left behind.
    if (ftruncate(fd, 0) != 0 || ftruncate(fd, sizeof(Segment)) != 0) return Win32ErrorFromErrno(errno);
    void* p = mmap(nullptr, sizeof(Segment), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return Win32ErrorFromErrno(errno);
    auto* segment = static_cast<Segment*>(p);
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    const int r = pthread_mutex_init(&segment->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    if (r != 0) {
        munmap(p, sizeof(Segment));
        return Win32ErrorFromErrno(r);
    }
    InitSyncCore(segment->core, kind, manualReset, initialState);
    std::memcpy(segment->name, name.data(), name.size());
    segment->name[name.size()] = '\0';
    segment->layout = kLayout;
    segment->magic = kMagic;
    *out = segment;
    return ERROR_SUCCESS;
}

DWORD MapExistingSegment(int fd, std::string_view name, SyncKind kind, Segment** out) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return Win32ErrorFromErrno(errno);
    // An object of another build of the library or a hash collision: not ours to use.
    if (static_cast<std::size_t>(st.st_size) < sizeof(Segment)) return ERROR_INVALID_HANDLE;
    void* p = mmap(nullptr, sizeof(Segment), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return Win32ErrorFromErrno(errno);
    auto* segment = static_cast<Segment*>(p);
    // The kind is fixed when the segment is set up, so it is read unlocked.
    if (segment->magic != kMagic || segment->layout != kLayout || segment->core.kind != kind ||
        std::string_view(segment->name, strnlen(segment->name, sizeof segment->name)) != name) {
        munmap(p, sizeof(Segment));
        return ERROR_INVALID_HANDLE;
    }
    *out = segment;
    return ERROR_SUCCESS;
}

// Splits off the namespace prefix; false for a name outside this user's
// session namespace.
bool LocalPart(std::string_view name, std::string_view* local) {
    constexpr std::string_view kLocal = "Local\\";
    constexpr std::string_view kGlobal = "Global\\";
    // Creating global objects needs a privilege that callers here lack, as
    // for an unprivileged Windows process.
    if (name.substr(0, kGlobal.size()) == kGlobal) return false;
    if (name.substr(0, kLocal.size()) == kLocal) name.remove_prefix(kLocal.size());
    *local = name;
    return true;
}

}  // namespace

std::shared_ptr<Waitable> CreateOrOpenNamedObject(const char* name, SyncKind kind, bool manualReset,
                                                  bool initialState, DWORD* lastError) {
    const std::string_view full(name);
    if (full.size() > MAX_PATH) {
        *lastError = ERROR_FILENAME_EXCED_RANGE;
        return nullptr;
    }
    std::string_view local;
    if (!LocalPart(full, &local)) {
        *lastError = ERROR_ACCESS_DENIED;
        return nullptr;
    }
    std::string prefix;
    if (const DWORD error = NamespacePrefix(&prefix); error != ERROR_SUCCESS) {
        *lastError = error;
        return nullptr;
    }
    const std::string file = ObjectFileName(prefix, local);

    ProcessObjects& objects = Objects();
    // Declared before the lock: if the last other reference goes while we
    // hold this one, the object's release must run after the lock is dropped.
    std::shared_ptr<NamedObject> object, inherited;
    std::lock_guard<std::mutex> lock(objects.mutex);
    auto it = objects.byFile.find(file);
    if (it != objects.byFile.end()) object = it->second.lock();
    // One inherited from the parent is not held by this process: opened
    // afresh, it is, and the parent's release no longer decides its life.
    if (object && !object->OwnedHere()) inherited = std::move(object);
    if (object) {
        Segment* segment = object->segment();
        if (segment->core.kind != kind || std::string_view(segment->name) != local) {
            *lastError = ERROR_INVALID_HANDLE;
            return nullptr;
        }
        *lastError = ERROR_ALREADY_EXISTS;
        return object;
    }

    NamespaceLock nsLock(prefix);
    if (nsLock.error() != ERROR_SUCCESS) {
        *lastError = nsLock.error();
        return nullptr;
    }
    const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        *lastError = Win32ErrorFromErrno(errno);
        nsLock.Tidy();
        return nullptr;
    }
    DWORD error = CheckOwnFile(fd);
    Segment* segment = nullptr;
    bool created = false;
    if (error == ERROR_SUCCESS) {
        if (RetryFlock(fd, LOCK_EX | LOCK_NB) == 0) {
            // Nobody holds it: a new name, or one whose holders all died
            // (possibly half-way through setting it up). Either way it
            // starts afresh, so a dead process's state cannot mislead us.
            created = true;
            error = SetUpSegment(fd, local, kind, manualReset, initialState, &segment);
        } else if (errno == EWOULDBLOCK) {
            error = MapExistingSegment(fd, local, kind, &segment);
        } else {
            error = Win32ErrorFromErrno(errno);
        }
    }
    // Holders keep a shared lock; nobody else holds an exclusive one while
    // we hold the namespace lock, so this never blocks.
    if (error == ERROR_SUCCESS && RetryFlock(fd, LOCK_SH) != 0) {
        error = Win32ErrorFromErrno(errno);
        munmap(segment, sizeof(Segment));
    }
    if (error != ERROR_SUCCESS) {
        // A file we just found unheld is removed again; one held by others stays.
        if (created) unlink(file.c_str());
        close(fd);
        nsLock.Tidy();
        *lastError = error;
        return nullptr;
    }
    object = std::make_shared<NamedObject>(prefix, file, fd, segment);
    objects.byFile[file] = object;
    *lastError = created ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS;
    return object;
}

void LockNamedObjectsForFork() {
    Objects().mutex.lock();
    g_namespaceLockInProcess.lock();
}

void UnlockNamedObjectsAfterFork(bool child) {
    ProcessObjects& objects = Objects();
    // Released after the registry's lock: one of them may be the last reference.
    std::vector<std::shared_ptr<NamedObject>> inherited;
    if (child) {
        for (auto& [file, weak] : objects.byFile) {
            if (std::shared_ptr<NamedObject> object = weak.lock()) {
                object->LetGoInChild();
                inherited.push_back(std::move(object));
            }
        }
    }
    g_namespaceLockInProcess.unlock();
    objects.mutex.unlock();
}

std::string NamedObjectPathForTesting(const char* name) {
    std::string_view local;
    std::string prefix;
    if (!LocalPart(name, &local) || NamespacePrefix(&prefix) != ERROR_SUCCESS) return {};
    return ObjectFileName(prefix, local);
}

bool HoldNamedObjectLockForTesting(HANDLE h) {
    auto object = LookupHandleAs<NamedObject>(h);
    if (!object) return false;
    pthread_mutex_lock(&object->segment()->mutex);
    return true;
}

}  // namespace vorlog::posix
