// The DCB the program sets for its line options, for the tests of what a terminal makes of it.
#pragma once

#include "platform/win32_types.h"

namespace schaltix::testing {

// 19200 8N1, binary, DTR and RTS control disabled.
inline win::Dcb programDcb() {
  using namespace win;
  Dcb dcb{};
  dcb.DCBlength = sizeof dcb;
  dcb.BaudRate = 19200;
  dcb.fBinary = true;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.fDtrControl = DTR_CONTROL_DISABLE;
  dcb.fRtsControl = RTS_CONTROL_DISABLE;
  return dcb;
}

}  // namespace schaltix::testing
