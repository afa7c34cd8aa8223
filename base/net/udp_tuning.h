// Socket settings a multi-homed UDP sender needs on Linux. Binding to an address alone does not
// choose the outgoing interface here (the host is weak-host), so a socket meant for one
// interface is also tied to that device where the process may do so. Buffer sizes are capped
// silently by the system's maximum: the sizes actually in force are read back, and the forced
// variants are tried when the process is permitted to.
#pragma once

#include <string>

#include "base/error.h"
#include "base/net/udp_socket.h"

namespace base::net {

struct BufferSizes {
  int rcv = 0;  // in force, as the kernel reports them (it counts its own overhead: twice asked)
  int snd = 0;
  Error rcvErr;  // the request could not be made at all
  Error sndErr;
};

// Asks for `bytes` of receive and send buffer.
BufferSizes SetBufferSizes(UDPSocket& s, int bytes);
// SO_BINDTODEVICE; an error when the device is unknown or the process lacks the right.
Error BindToDevice(UDPSocket& s, const std::string& device);

}  // namespace base::net
