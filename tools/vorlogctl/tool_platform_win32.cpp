#include "tool_platform.h"

#include <filesystem>
#include <fstream>

#include "vorlog/platform/platform.h"
#include "win32_native.h"

namespace vorlogctl {

std::string TemporaryRoot(std::string* pProblem) {
    char path[vorlog::MAX_PATH + 1] = {};
    const vorlog::DWORD n = vorlog::os::GetTempPathA(sizeof path, path);
    // Zero means failure, and a longer result would not fit the buffer, which the string
    // constructor below reads for n characters.
    if (n == 0 || n > vorlog::MAX_PATH) {
        *pProblem = "the temporary folder is not known (error " + std::to_string(vorlog::os::GetLastError()) + ")";
        return {};
    }
    return std::string(path, n);
}

std::uint64_t BytesOnDisk(const std::string& path) {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    return ec ? 0 : static_cast<std::uint64_t>(size);
}

bool ReadSmallRegularFile(const std::string& path, std::size_t maxBytes, std::string* pText) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    // One byte beyond the limit is requested: with maxBytes 10, a longer file yields 11 and is
    // refused.
    std::string text(maxBytes + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (in.bad() || static_cast<std::size_t>(in.gcount()) > maxBytes) return false;
    text.resize(static_cast<std::size_t>(in.gcount()));
    *pText = std::move(text);
    return true;
}

std::string ModuleFilePath(vorlog::HMODULE module) { return win32::ModuleFileName(module); }

// Windows applies the file's access rules itself; the loader refuses nothing more.
std::string LoadRefusal() { return {}; }

}  // namespace vorlogctl
