// The program's own texts, in Windows-1252, byte for byte.
#pragma once

namespace schaltix::texts {

inline constexpr char kCaption[] = " Schaltix    V20130818     www.schaltix.example     >>kvb'13<<";

inline constexpr char kUsage[] =
    "Schaltix steuert EINE Conrad Relaiskarte\n"
    "Best.-Nr. 197720 und 197730.\n"
    "\n"
    " Aufruf:\n"
    " Schaltix <Kommando> <Kartenadresse> <Daten> <ComPort>\n"
    "\n"
    " Beispiel:\n"
    " Schaltix 3 1 9 Com2\n"
    " schaltet Relais 8,7,6,5,3,2 AUS und 4,1 EIN (9=00001001 binaer)\n"
    " und benutzt die erste Karte an Com2\n"
    "\n"
    "<Kommando> und <Daten> entsprechen der Bedienungsanleitung der Relaiskarte.\n";

// Follows the port argument in the port text: 19200 baud 8N1, binary, no line waits, RTS off.
inline constexpr char kOptionSuffix[] = ":19200,N,8,1,BIN,Cs0,Ds0,Cd0,RS";

// Followed directly by the port argument. 0xD6 is the "Ö".
inline constexpr char kOpenFailure[] =
    "       Fehler beim \xD6"
    "ffnen der seriellen Schnittstelle:   ";

}  // namespace schaltix::texts
