// Files whose contents the library acts on: a sibling library it runs, a
// hive file whose values it obeys. Such a file is taken only when no other
// user could have written it or put it where it is.
#pragma once

#include <string>

namespace vorlog::posix {

// Checks the file open at fd. Empty when the file is trusted; otherwise why
// it is not, in words for a diagnostic line. Trusted means: a regular file
// owned by the effective user or root that neither group nor others may
// write, in a directory of the same kind (a sticky directory is no better:
// others may still add a file there), below directories owned by the user
// or root that group and others may not write unless they are sticky. The
// file is the one open at fd, so swapping the name afterwards changes
// nothing; the directories are those of its real path (fd's link in /proc).
// *pRealPath, when given, receives that path (empty when unknown).
std::string UntrustedFileReason(int fd, std::string* pRealPath = nullptr);

}  // namespace vorlog::posix
