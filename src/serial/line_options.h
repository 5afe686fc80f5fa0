// The line settings every program here opens the card's port with, as the options part of a
// port text: 19200 baud 8N1, binary, no line waits, RTS off.
#pragma once

namespace schaltix {

// Follows the port name: "Com2" and this give "Com2:19200,N,8,1,BIN,Cs0,Ds0,Cd0,RS".
inline constexpr char kCardLineOptions[] = ":19200,N,8,1,BIN,Cs0,Ds0,Cd0,RS";

}  // namespace schaltix
