#include "platform/standard_streams.h"

#include <fcntl.h>
#include <io.h>

namespace pelorin::platform {

// Windows has no SIGPIPE: a write to a closed pipe fails. A windowed program starts without
// standard handles, so the C runtime's descriptors 0 to 2 get the null device.
void prepare_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::_get_osfhandle(fd) >= 0) {
      continue;
    }
    const int opened = ::_open("NUL", _O_RDWR | _O_BINARY);
    if (opened >= 0 && opened != fd) {
      ::_dup2(opened, fd);
      ::_close(opened);
    }
  }
}

}  // namespace pelorin::platform
