// The POSIX host: the name a path from the archive has on disk.
#include "platform/posix_host.h"

namespace platform {

const char* disk_name(const char* path, name_encoding) { return path; }

}  // namespace platform
