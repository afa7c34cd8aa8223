#include "base/net/udp_tuning.h"

#include <sys/socket.h>

#include <cerrno>

#include "base/net/poll_fd.h"

namespace base::net {
namespace {

// The plain option first; the forced one when the size came back short (the plain one is
// capped by the system maximum).
Error SetBuffer(UDPSocket& s, int plain, int forced, int bytes, int& inForce) {
  return s.Control([&](int fd) -> Error {
    Error err;
    if (::setsockopt(fd, SOL_SOCKET, plain, &bytes, sizeof bytes) != 0) {
      err = ErrnoError("setsockopt", errno);
    }
    int got = 0;
    socklen_t len = sizeof got;
    ::getsockopt(fd, SOL_SOCKET, plain, &got, &len);
    // The kernel doubles what it is given for its own overhead and reports that.
    if (got < 2 * bytes && ::setsockopt(fd, SOL_SOCKET, forced, &bytes, sizeof bytes) == 0) {
      err = Error();
      len = sizeof got;
      ::getsockopt(fd, SOL_SOCKET, plain, &got, &len);
    }
    inForce = got;
    return err;
  });
}

}  // namespace

BufferSizes SetBufferSizes(UDPSocket& s, int bytes) {
  BufferSizes out;
  out.rcvErr = SetBuffer(s, SO_RCVBUF, SO_RCVBUFFORCE, bytes, out.rcv);
  out.sndErr = SetBuffer(s, SO_SNDBUF, SO_SNDBUFFORCE, bytes, out.snd);
  return out;
}

Error BindToDevice(UDPSocket& s, const std::string& device) {
  return s.Control([&](int fd) -> Error {
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device.c_str(),
                     static_cast<socklen_t>(device.size())) != 0) {
      return ErrnoError("setsockopt SO_BINDTODEVICE", errno);
    }
    return Error();
  });
}

}  // namespace base::net
