// The kernel object behind a file HANDLE of CreateFileA. CloseHandle removes
// it from the handle table; the descriptor closes with the last reference.
#pragma once

#include "vorlog/platform/posix/handles.h"
#include "vorlog/platform/types.h"

namespace vorlog::posix {

class FileObject : public KernelObject {
public:
    FileObject(int fd, DWORD access);
    ~FileObject() override;
    FileObject(const FileObject&) = delete;
    FileObject& operator=(const FileObject&) = delete;

    int fd() const { return fd_; }
    DWORD access() const { return access_; }

private:
    int fd_;
    DWORD access_;
};

}  // namespace vorlog::posix
