// Dynamic loading. No load here ever searches the current directory, PATH
// or LD_LIBRARY_PATH: a library planted there must not run inside the host.
// Full paths load as given; a bare name is looked for only in the directory
// of the executable and in the fixed system directory, and only when the
// caller asks for those directories.
#include "vorlog/platform/platform.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "vorlog/platform/posix/errors.h"
#include "vorlog/platform/posix/loader_internal.h"
#include "vorlog/platform/posix/files/trusted_file.h"

namespace vorlog {
namespace posix {
namespace {

// dlopen hands back one handle per library however often it is loaded, so
// the table counts loads; an HMODULE is valid while its count is above 0.
// A library is loaded through its descriptor's /proc link, so the path it
// was found at is kept here.
struct Module {
    int loads = 0;
    std::string path;
};

struct ModuleTable {
    std::mutex mutex;
    std::map<void*, Module> loads;
};

ModuleTable& Modules() {
    static ModuleTable* table = new ModuleTable;  // never destroyed: modules outlive static destruction
    return *table;
}

bool IsLoaded(void* h) {
    ModuleTable& t = Modules();
    std::lock_guard<std::mutex> lock(t.mutex);
    const auto it = t.loads.find(h);
    return it != t.loads.end() && it->second.loads > 0;
}

thread_local std::string t_lastRefusal;

// The name to dlopen the file open at fd by. The dynamic linker takes a name
// it has seen before, also as an alias of another library, for that library
// without opening anything, and descriptor numbers are reused: each load
// gets a name never used before, the number of the load spelled in
// components that all lead back to the same directory.
std::string DescriptorName(int fd) {
    static std::atomic<std::uint64_t> loads{0};
    std::uint64_t n = loads.fetch_add(1, std::memory_order_relaxed) + 1;
    std::string spelled;
    for (; n != 0; n >>= 1) spelled.insert(0, (n & 1) != 0 ? "../fd/" : "./");
    return "/proc/self/fd/" + spelled + std::to_string(fd);
}

// A file that exists but is no shared object of this process's kind is a bad
// format; everything else that keeps dlopen from loading it (one of its
// dependencies missing) reads as a missing module, as on Windows.
DWORD LoadFailure(int fd) {
    unsigned char ident[EI_NIDENT] = {};
    const ssize_t n = pread(fd, ident, sizeof ident, 0);
    const bool elf = n == static_cast<ssize_t>(sizeof ident) && std::memcmp(ident, ELFMAG, SELFMAG) == 0;
    const unsigned char ownClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
    if (!elf || ident[EI_CLASS] != ownClass) return ERROR_BAD_EXE_FORMAT;
    return ERROR_MOD_NOT_FOUND;
}

DWORD OpenFailure(int err) {
    if (err == ENOENT || err == ENOTDIR || err == ELOOP || err == ENAMETOOLONG) return ERROR_MOD_NOT_FOUND;
    if (err == ENXIO) return ERROR_ACCESS_DENIED;  // a socket in the file's place
    return Win32ErrorFromErrno(err);
}

// Code another user could have written or placed must not run as this one.
// The check and the load use the same descriptor, so the name cannot be
// pointed at another file in between.
HMODULE LoadFullPath(const char* path) {
    t_lastRefusal.clear();
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        os::SetLastError(OpenFailure(errno));
        return nullptr;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        os::SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    std::string real;
    const std::string why = UntrustedFileReason(fd, &real);
    if (!why.empty()) {
        close(fd);
        t_lastRefusal = why;
        const std::string line = "LINE " + std::to_string(__LINE__) + "|@LoadLibrary|" + path + " not loaded: " + why;
        os::OutputDebugStringA(line.c_str());
        os::SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    const std::string viaFd = DescriptorName(fd);
    void* h = dlopen(viaFd.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
        const DWORD error = LoadFailure(fd);
        close(fd);
        os::SetLastError(error);
        return nullptr;
    }
    close(fd);
    ModuleTable& t = Modules();
    std::lock_guard<std::mutex> lock(t.mutex);
    Module& m = t.loads[h];
    ++m.loads;
    if (m.path.empty()) m.path = real;
    return reinterpret_cast<HMODULE>(h);
}

std::string ExecutableDir() {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return {};
    std::string path(buf, static_cast<std::size_t>(n));
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash == 0 ? 1 : slash);
}

}  // namespace

const std::string& LastLoadRefusal() { return t_lastRefusal; }

std::string LoadedModulePath(HMODULE hModule) {
    void* h = reinterpret_cast<void*>(hModule);
    {
        ModuleTable& t = Modules();
        std::lock_guard<std::mutex> lock(t.mutex);
        const auto it = t.loads.find(h);
        if (it == t.loads.end() || it->second.loads <= 0) return {};
        if (!it->second.path.empty()) return it->second.path;
    }
    link_map* lm = nullptr;
    if (dlinfo(h, RTLD_DI_LINKMAP, &lm) != 0 || lm == nullptr || lm->l_name == nullptr) return {};
    return lm->l_name;
}

}  // namespace posix

namespace os {

HMODULE LoadLibraryA(const char* lpLibFileName) {
    posix::t_lastRefusal.clear();
    if (lpLibFileName == nullptr || lpLibFileName[0] == '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // A relative name would go through the dynamic linker's search, which
    // includes LD_LIBRARY_PATH and, for names with a slash, the current
    // directory.
    if (lpLibFileName[0] != '/') {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return posix::LoadFullPath(lpLibFileName);
}

HMODULE LoadLibraryExA(const char* lpLibFileName, HANDLE hFile, DWORD dwFlags) {
    constexpr DWORD kSearchFlags = LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;
    posix::t_lastRefusal.clear();
    if (lpLibFileName == nullptr || lpLibFileName[0] == '\0' || hFile != nullptr || (dwFlags & ~kSearchFlags) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (lpLibFileName[0] == '/') return posix::LoadFullPath(lpLibFileName);
    // With the search flags Windows accepts only full paths or bare names.
    if (std::strchr(lpLibFileName, '/') != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string dirs[2];
    if ((dwFlags & LOAD_LIBRARY_SEARCH_APPLICATION_DIR) != 0) dirs[0] = posix::ExecutableDir();
    if ((dwFlags & LOAD_LIBRARY_SEARCH_SYSTEM32) != 0) dirs[1] = posix::kSystemLibraryDir;
    for (const std::string& dir : dirs) {
        if (dir.empty()) continue;
        const std::string path = dir + (dir.back() == '/' ? "" : "/") + lpLibFileName;
        struct stat st {};
        if (stat(path.c_str(), &st) != 0) continue;
        return posix::LoadFullPath(path.c_str());
    }
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

// Only the module's own symbols count, as only its own exports do on
// Windows: dlsym would also find the symbols of the module's dependencies.
FARPROC GetProcAddress(HMODULE hModule, const char* lpProcName) {
    void* h = reinterpret_cast<void*>(hModule);
    if (!posix::IsLoaded(h)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // Names below 0x10000 are ordinals, which shared objects do not have.
    if (reinterpret_cast<std::uintptr_t>(lpProcName) < 0x10000) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    dlerror();
    void* sym = dlsym(h, lpProcName);
    link_map* own = nullptr;
    link_map* found = nullptr;
    Dl_info info{};
    if (sym == nullptr || dlinfo(h, RTLD_DI_LINKMAP, &own) != 0 ||
        dladdr1(sym, &info, reinterpret_cast<void**>(&found), RTLD_DL_LINKMAP) == 0 || found != own) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(sym);
}

BOOL FreeLibrary(HMODULE hLibModule) {
    void* h = reinterpret_cast<void*>(hLibModule);
    {
        posix::ModuleTable& t = posix::Modules();
        std::lock_guard<std::mutex> lock(t.mutex);
        const auto it = t.loads.find(h);
        if (it == t.loads.end() || it->second.loads <= 0) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return FALSE;
        }
        if (--it->second.loads == 0) t.loads.erase(it);
    }
    if (dlclose(h) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

// Only the form the library uses: the module that holds an address. The
// handle counts as a load, as on Windows, unless the module is pinned: a
// pinned module is never unloaded (RTLD_NODELETE), whatever FreeLibrary
// calls follow. A name lookup is not provided.
BOOL GetModuleHandleExW(DWORD dwFlags, const WCHAR* lpModuleName, HMODULE* phModule) {
    if (phModule != nullptr) *phModule = nullptr;
    const DWORD known = GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS;
    if (phModule == nullptr || lpModuleName == nullptr || (dwFlags & ~known) != 0 ||
        (dwFlags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Dl_info info{};
    link_map* lm = nullptr;
    if (dladdr1(lpModuleName, &info, reinterpret_cast<void**>(&lm), RTLD_DL_LINKMAP) == 0 || lm == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    // The executable itself has no name in the link map.
    const char* path = lm->l_name != nullptr && lm->l_name[0] != '\0' ? lm->l_name : nullptr;
    int mode = RTLD_LAZY | RTLD_NOLOAD;
    if ((dwFlags & GET_MODULE_HANDLE_EX_FLAG_PIN) != 0) mode |= RTLD_NODELETE;
    void* h = dlopen(path, mode);
    if (h == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    posix::ModuleTable& t = posix::Modules();
    std::lock_guard<std::mutex> lock(t.mutex);
    ++t.loads[h].loads;
    *phModule = reinterpret_cast<HMODULE>(h);
    return TRUE;
}

}  // namespace os
}  // namespace vorlog
