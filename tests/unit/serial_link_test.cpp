#include "serial/serial_link.h"

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "case_name.h"
#include "fake_platform.h"

namespace schaltix {
namespace {

using testing::FakePlatform;
using namespace win;
using Calls = std::vector<std::string>;

// What the program's line options give for COMn: 19200 8N1, binary, no line waits, RTS off.
PortSettings programSettings(std::uint32_t port = 2) {
  PortSettings settings;
  settings.port = port;
  settings.deviceName = "COM" + std::to_string(port) + ":";
  settings.speed = 19200;
  settings.dataBits = 8;
  settings.parity = Parity::none;
  settings.stopBits = StopBits::one;
  settings.ctsMs = 0;
  settings.dsrMs = 0;
  settings.cdMs = 0;
  settings.suppressRts = true;
  return settings;
}

// Every field, so that a failing comparison shows which one differs.
std::string describe(const Dcb& dcb) {
  std::ostringstream text;
  text << "DCBlength=" << dcb.DCBlength << " BaudRate=" << dcb.BaudRate
       << " fBinary=" << dcb.fBinary << " fParity=" << dcb.fParity
       << " fOutxCtsFlow=" << dcb.fOutxCtsFlow << " fOutxDsrFlow=" << dcb.fOutxDsrFlow
       << " fDtrControl=" << dcb.fDtrControl << " fDsrSensitivity=" << dcb.fDsrSensitivity
       << " fTXContinueOnXoff=" << dcb.fTXContinueOnXoff << " fOutX=" << dcb.fOutX
       << " fInX=" << dcb.fInX << " fErrorChar=" << dcb.fErrorChar << " fNull=" << dcb.fNull
       << " fRtsControl=" << dcb.fRtsControl << " fAbortOnError=" << dcb.fAbortOnError
       << " fDummy2=" << dcb.fDummy2 << " wReserved=" << dcb.wReserved << " XonLim=" << dcb.XonLim
       << " XoffLim=" << dcb.XoffLim << " ByteSize=" << int{dcb.ByteSize}
       << " Parity=" << int{dcb.Parity} << " StopBits=" << int{dcb.StopBits}
       << " XonChar=" << int{dcb.XonChar} << " XoffChar=" << int{dcb.XoffChar}
       << " ErrorChar=" << int{dcb.ErrorChar} << " EofChar=" << int{dcb.EofChar}
       << " EvtChar=" << int{dcb.EvtChar} << " wReserved1=" << dcb.wReserved1;
  return text.str();
}

std::string describe(const CommTimeouts& t) {
  std::ostringstream text;
  text << t.ReadIntervalTimeout << " " << t.ReadTotalTimeoutMultiplier << " "
       << t.ReadTotalTimeoutConstant << " " << t.WriteTotalTimeoutMultiplier << " "
       << t.WriteTotalTimeoutConstant;
  return text.str();
}

struct SerialLinkTest : ::testing::Test {
  FakePlatform fake;
  SerialLink link;

  // The port's calls without the clock and the modem polls of the line waits.
  Calls portCalls() const {
    return fake.callsWithout({"QueryPerformanceFrequency", "QueryPerformanceCounter",
                              "GetTickCount", "GetCommModemStatus"});
  }
  std::size_t polls() const { return fake.callsOf({"GetCommModemStatus"}).size(); }
};

const Calls kConfiguration{"GetCommProperties",   "SetupComm 4096 4096", "GetCommTimeouts",
                           "SetCommTimeouts",     "GetCommState",        "SetCommState",
                           "EscapeCommFunction 5"};

TEST_F(SerialLinkTest, OpensAndConfiguresThePortForTheProgramsSettings) {
  ASSERT_EQ(link.open(fake, programSettings()), kStatusOk);
  EXPECT_TRUE(link.isOpen());
  Calls expected{"CreateFileA COM2 c0000000 3 3 0"};
  expected.insert(expected.end(), kConfiguration.begin(), kConfiguration.end());
  EXPECT_EQ(fake.calls, expected);  // no line waits, nothing closed
  ASSERT_EQ(fake.timeoutsSet.size(), 1u);
  EXPECT_EQ(describe(fake.timeoutsSet[0]), describe(fake.timeouts));  // written back as read
}

// One row per way an open can end, with the calls it makes on the way.
struct OpenCase {
  const char* name;
  std::function<void(FakePlatform&, PortSettings&)> arrange;
  int status;
  Calls calls;  // without the clock and the modem polls
  std::size_t polls;
};

void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

class OpenStatus : public ::testing::TestWithParam<OpenCase> {};

TEST_P(OpenStatus, EndsWithTheStatusOfTheTable) {
  const OpenCase& c = GetParam();
  FakePlatform fake;
  PortSettings settings = programSettings();
  c.arrange(fake, settings);
  SerialLink link;
  EXPECT_EQ(link.open(fake, settings), c.status);
  EXPECT_EQ(link.isOpen(), c.status == kStatusOk);
  EXPECT_EQ(fake.portOpen, c.status == kStatusOk);  // a failed open closes what it opened
  EXPECT_EQ(fake.callsWithout({"QueryPerformanceFrequency", "QueryPerformanceCounter",
                               "GetTickCount", "GetCommModemStatus"}),
            c.calls);
  EXPECT_EQ(fake.callsOf({"GetCommModemStatus"}).size(), c.polls);
}

const char* const kCreate = "CreateFileA COM2 c0000000 3 3 0";

Calls callsThrough(std::size_t configurationSteps, bool closed) {
  Calls calls{kCreate};
  calls.insert(calls.end(), kConfiguration.begin(), kConfiguration.begin() + configurationSteps);
  if (closed) calls.push_back("CloseHandle");
  return calls;
}

const Calls kAll = callsThrough(7, false);

INSTANTIATE_TEST_SUITE_P(Rows, OpenStatus,
                         ::testing::Values(
                             OpenCase{"Success", [](FakePlatform&, PortSettings&) {}, 0, kAll, 0},
                             OpenCase{"Irq",
                                      [](FakePlatform&, PortSettings& s) { s.irq = 5; },
                                      1,
                                      {},
                                      0},
                             OpenCase{"NotAPlainName",
                                      [](FakePlatform&, PortSettings& s) {
                                        s.port = 0;
                                        s.deviceName = "C:\\boot.ini";
                                      },
                                      1,
                                      {},
                                      0},
                             OpenCase{
                                 "CreateFileFails",
                                 [](FakePlatform& f, PortSettings&) { f.createFileFailures = 1; },
                                 2, Calls{kCreate}, 0},
                             OpenCase{"CreateFileFailsWithLineWaits",
                                      [](FakePlatform& f, PortSettings& s) {
                                        f.createFileFailures = 1;
                                        s.cdMs = s.dsrMs = 100;
                                      },
                                      2, Calls{kCreate}, 0},
                             OpenCase{"GetCommPropertiesFails",
                                      [](FakePlatform& f, PortSettings&) {
                                        f.getCommPropertiesOk = false;
                                      },
                                      8, callsThrough(1, true), 0},
                             OpenCase{"SetupCommFails",
                                      [](FakePlatform& f, PortSettings&) { f.setupCommOk = false; },
                                      1, callsThrough(2, true), 0},
                             OpenCase{"GetCommTimeoutsFails",
                                      [](FakePlatform& f, PortSettings&) {
                                        f.getCommTimeoutsOk = false;
                                      },
                                      8, callsThrough(3, true), 0},
                             OpenCase{"SetCommTimeoutsFails",
                                      [](FakePlatform& f, PortSettings&) {
                                        f.setCommTimeoutsOk = false;
                                      },
                                      1, callsThrough(4, true), 0},
                             OpenCase{
                                 "GetCommStateFails",
                                 [](FakePlatform& f, PortSettings&) { f.getCommStateOk = false; },
                                 8, callsThrough(5, true), 0},
                             OpenCase{
                                 "SetCommStateFailsAndDtrIsNotRaised",
                                 [](FakePlatform& f, PortSettings&) { f.setCommStateOk = false; },
                                 1, callsThrough(6, true), 0},
                             OpenCase{"RaisingDtrFailsUnnoticed",
                                      [](FakePlatform& f, PortSettings&) {
                                        f.escapeCommFunctionOk = false;
                                      },
                                      0, kAll, 0},
                             OpenCase{"LinesOnInTime",
                                      [](FakePlatform& f, PortSettings& s) {
                                        s.cdMs = s.dsrMs = 100;
                                        f.modemStatus = MS_RLSD_ON | MS_DSR_ON;
                                      },
                                      0, kAll, 2},
                             OpenCase{"CarrierStaysOffAndDsrIsNotAwaited",
                                      [](FakePlatform& f, PortSettings& s) {
                                        s.cdMs = 300;
                                        s.dsrMs = 100;
                                        f.modemStatus = MS_DSR_ON;
                                      },
                                      1, callsThrough(7, true), 301},
                             OpenCase{"DsrStaysOff",
                                      [](FakePlatform& f, PortSettings& s) {
                                        s.cdMs = s.dsrMs = 100;
                                        f.modemStatus = MS_RLSD_ON;
                                      },
                                      1, callsThrough(7, true), 102},
                             OpenCase{"ModemStatusUnreadable",
                                      [](FakePlatform& f, PortSettings& s) {
                                        s.dsrMs = 100;
                                        f.modemStatusOk = false;
                                      },
                                      1, callsThrough(7, true), 1},
                             // The waits are made after a failed step, and a failed wait is what is
                             // reported.
                             OpenCase{"DsrStaysOffAfterGetCommStateFails",
                                      [](FakePlatform& f, PortSettings& s) {
                                        f.getCommStateOk = false;
                                        s.dsrMs = 100;
                                      },
                                      1, callsThrough(5, true), 101},
                             OpenCase{"CarrierStaysOffAfterGetCommPropertiesFails",
                                      [](FakePlatform& f, PortSettings& s) {
                                        f.getCommPropertiesOk = false;
                                        s.cdMs = 50;
                                      },
                                      1, callsThrough(1, true), 51},
                             OpenCase{"DsrOnAfterSetupCommFails",
                                      [](FakePlatform& f, PortSettings& s) {
                                        f.setupCommOk = false;
                                        s.dsrMs = 100;
                                        f.modemStatus = MS_DSR_ON;
                                      },
                                      1, callsThrough(2, true), 1},
                             OpenCase{"DsrOnAfterGetCommStateFails",
                                      [](FakePlatform& f, PortSettings& s) {
                                        f.getCommStateOk = false;
                                        s.dsrMs = 100;
                                        f.modemStatus = MS_DSR_ON;
                                      },
                                      8, callsThrough(5, true), 1}),
                         [](const ::testing::TestParamInfo<OpenCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(SerialLinkTest, CarrierWaitRunsOutALittleAfterItsLimit) {
  PortSettings settings = programSettings();
  settings.cdMs = 300;
  EXPECT_EQ(link.open(fake, settings), kStatusFailed);
  EXPECT_GT(fake.nowUs, 300000u);
  EXPECT_LE(fake.nowUs, 302000u);
}

// ---- Line settings ----

struct DcbCase {
  const char* name;
  const char* spec;
  std::function<void(Dcb&)> expected;  // the changes to what the port reported
};

void PrintTo(const DcbCase& c, std::ostream* os) { *os << c.spec; }

class LineSettings : public ::testing::TestWithParam<DcbCase> {};

TEST_P(LineSettings, SetsTheNamedFieldsAndKeepsTheRest) {
  FakePlatform fake;
  fake.modemStatus = MS_DSR_ON | MS_RLSD_ON;
  SerialLink link;
  ASSERT_EQ(link.open(fake, GetParam().spec), kStatusOk);
  Dcb expected = fake.dcb;
  GetParam().expected(expected);
  ASSERT_EQ(fake.dcbsSet.size(), 1u);
  EXPECT_EQ(describe(fake.dcbsSet[0]), describe(expected));
}

// The expected values are the SDK's numbers, spelled out, since they are what the driver
// receives.
void programLine(Dcb& d) {
  d.BaudRate = 19200;
  d.fBinary = 1;
  d.fParity = 0;
  d.fOutxCtsFlow = 0;
  d.fOutxDsrFlow = 0;
  d.fDtrControl = 0;  // disabled; DTR is raised by hand
  d.fDsrSensitivity = 0;
  d.fOutX = d.fInX = d.fNull = 0;
  d.fRtsControl = 0;  // disabled
  d.fAbortOnError = 0;
  d.ByteSize = 8;
  d.Parity = 0;
  d.StopBits = 0;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LineSettings,
    ::testing::Values(DcbCase{"ProgramsOwn", "Com2:19200,N,8,1,BIN,Cs0,Ds0,Cd0,RS", programLine},
                      DcbCase{"ChecksAndFlowControl", "COM1:2400,O,7,2,LF,CS500,DS200,DT,PE",
                              [](Dcb& d) {
                                programLine(d);
                                d.BaudRate = 2400;
                                d.fBinary = 0;
                                d.fParity = 1;
                                d.fOutxCtsFlow = 1;
                                d.fDtrControl = 1;  // enabled
                                d.fDsrSensitivity = 1;
                                d.fRtsControl = 2;  // handshake
                                d.ByteSize = 7;
                                d.Parity = 1;
                                d.StopBits = 2;
                              }},
                      // The defaults: even parity, CTS and DSR durations of 1000 ms.
                      DcbCase{"DefaultsWithOneAndAHalfStopBits", "COM1:110,,5",
                              [](Dcb& d) {
                                programLine(d);
                                d.BaudRate = 110;
                                d.fOutxCtsFlow = 1;
                                d.fDsrSensitivity = 1;
                                d.fRtsControl = 2;
                                d.ByteSize = 5;
                                d.Parity = 2;
                                d.StopBits = 1;
                              }},
                      DcbCase{"MarkParity", "COM1:19200,M,8,1,CS0,DS0,RS",
                              [](Dcb& d) {
                                programLine(d);
                                d.Parity = 3;
                              }},
                      DcbCase{"SpaceParity", "COM1:19200,S,8,1,CS0,DS0,RS",
                              [](Dcb& d) {
                                programLine(d);
                                d.Parity = 4;
                              }}),
    [](const ::testing::TestParamInfo<DcbCase>& info) { return std::string(info.param.name); });

// ---- The program's own text, for the port arguments a user may give ----

struct PortArgumentCase {
  const char* argument;
  int status;
  const char* opened;  // the path CreateFileA is given, or nothing
};

void PrintTo(const PortArgumentCase& c, std::ostream* os) { *os << c.argument; }

class PortArgument : public ::testing::TestWithParam<PortArgumentCase> {};

TEST_P(PortArgument, OpensTheDeviceTheUserNamed) {
  const PortArgumentCase& c = GetParam();
  FakePlatform fake;
  SerialLink link;
  EXPECT_EQ(link.open(fake, std::string(c.argument) + ":19200,N,8,1,BIN,Cs0,Ds0,Cd0,RS"), c.status);
  EXPECT_EQ(fake.openedPaths, c.opened[0] == 0 ? Calls{} : Calls{c.opened});
  EXPECT_TRUE(fake.callsOf({"GetCommModemStatus"}).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PortArgument,
    ::testing::Values(PortArgumentCase{"Com2", 0, "COM2"}, PortArgumentCase{"com9", 0, "COM9"},
                      PortArgumentCase{"COM12", 0, "\\\\.\\COM12"},
                      PortArgumentCase{"COM012", 0, "\\\\.\\COM12"},
                      PortArgumentCase{"SER", 0, "COM1"},
                      // Never COM1 for a name that is not a numbered port.
                      PortArgumentCase{"Port5", 0, "\\\\.\\Port5"},
                      PortArgumentCase{"COM", 0, "\\\\.\\COM"},
                      PortArgumentCase{"Com0", 0, "\\\\.\\Com0"}, PortArgumentCase{"COMX", 1, ""},
                      PortArgumentCase{"Com2:", 1, ""}, PortArgumentCase{"C:\\boot.ini", 1, ""},
                      PortArgumentCase{"..\\COM1", 1, ""}, PortArgumentCase{"Port5/x", 1, ""}),
    CaseName());

TEST(SerialLinkText, IrqInTheTextFailsWithoutOpening) {
  FakePlatform fake;
  SerialLink link;
  EXPECT_EQ(link.open(fake, "COM1:19200,N,8,1,IR3"), kStatusFailed);
  EXPECT_TRUE(fake.calls.empty());
}

TEST(SerialLinkText, MalformedTextAfterAnOpenLeavesTheLinkClosed) {
  FakePlatform fake;
  SerialLink link;
  ASSERT_EQ(link.open(fake, "Com2:19200,N,8,1,BIN,Cs0,Ds0,Cd0,RS"), kStatusOk);
  EXPECT_EQ(link.open(fake, "Com2:19200,X"), kStatusFailed);
  EXPECT_FALSE(link.isOpen());
  EXPECT_FALSE(fake.portOpen);
}

TEST_F(SerialLinkTest, CtsDurationBecomesTheReadIntervalAndLeavesWriteTimeouts) {
  PortSettings settings = programSettings();
  settings.ctsMs = 500;
  ASSERT_EQ(link.open(fake, settings), kStatusOk);
  ASSERT_EQ(fake.timeoutsSet.size(), 1u);
  EXPECT_EQ(describe(fake.timeoutsSet[0]), "500 0 0 14 15");
}

// ---- Queue sizes ----

struct QueueCase {
  std::uint32_t rxWanted, txWanted;
  std::uint32_t rxCurrent, txCurrent, rxMax, txMax;
  std::string setup;
};

void PrintTo(const QueueCase& c, std::ostream* os) { *os << c.setup; }

class QueueSizes : public ::testing::TestWithParam<QueueCase> {};

TEST_P(QueueSizes, FallBackFromTheSettingsToTheDriver) {
  const QueueCase& c = GetParam();
  FakePlatform fake;
  fake.commProp.dwCurrentRxQueue = c.rxCurrent;
  fake.commProp.dwCurrentTxQueue = c.txCurrent;
  fake.commProp.dwMaxRxQueue = c.rxMax;
  fake.commProp.dwMaxTxQueue = c.txMax;
  PortSettings settings = programSettings();
  settings.rxQueue = c.rxWanted;
  settings.txQueue = c.txWanted;
  SerialLink link;
  ASSERT_EQ(link.open(fake, settings), kStatusOk);
  EXPECT_EQ(fake.callsOf({"SetupComm"}), Calls{c.setup});
}

INSTANTIATE_TEST_SUITE_P(
    Rows, QueueSizes,
    ::testing::Values(QueueCase{0, 0, 4096, 2048, 9000, 9001, "SetupComm 4096 2048"},
                      QueueCase{100, 200, 4096, 2048, 0, 0, "SetupComm 100 200"},
                      QueueCase{0, 0, 0, 0, 8192, 1024, "SetupComm 8192 1024"},
                      QueueCase{0, 0, 0, 0, 0, 0, "SetupComm 16384 16384"},
                      QueueCase{300, 0, 0, 0, 0, 1024, "SetupComm 300 1024"},
                      QueueCase{0, 300, 512, 0, 0, 0, "SetupComm 512 300"}),
    CaseName());

// ---- Write, waiting count, close ----

TEST_F(SerialLinkTest, WritesTheBytesUnchanged) {
  ASSERT_EQ(link.open(fake, programSettings()), kStatusOk);
  const std::string frame("\x03\x00\x0A\x09", 4);  // a zero byte and a line feed
  EXPECT_EQ(link.write(frame), kStatusOk);
  EXPECT_EQ(fake.writes, Calls{frame});
  EXPECT_EQ(fake.calls.back(), "WriteFile 4");
}

TEST_F(SerialLinkTest, ShortWriteFailsAndTheLinkStaysUsable) {
  ASSERT_EQ(link.open(fake, programSettings()), kStatusOk);
  fake.writeShortBy = 1;
  EXPECT_EQ(link.write("\x01\x01\x01\x01"), kStatusWriteFailed);
  fake.writeShortBy = 0;
  EXPECT_TRUE(link.isOpen());
  EXPECT_EQ(link.write("\x01\x01\x01\x01"), kStatusOk);
  EXPECT_EQ(fake.closes, 0);
}

TEST_F(SerialLinkTest, FailedWriteFileFails) {
  ASSERT_EQ(link.open(fake, programSettings()), kStatusOk);
  fake.writeFileOk = false;
  EXPECT_EQ(link.write("\x01"), kStatusWriteFailed);
}

TEST_F(SerialLinkTest, WriteWaitsForTheLinesAndSendsNothingWhenOneStaysOff) {
  PortSettings settings = programSettings();
  settings.dsrMs = 50;
  fake.modemStatus = MS_DSR_ON;
  ASSERT_EQ(link.open(fake, settings), kStatusOk);
  EXPECT_EQ(link.write("\x01"), kStatusOk);
  EXPECT_EQ(polls(), 2u);  // one at the open, one before the write

  fake.modemStatus = 0;
  const std::uint64_t before = fake.nowUs;
  EXPECT_EQ(link.write("\x01"), kStatusWriteFailed);
  EXPECT_EQ(fake.nowUs - before, 51000u);
  EXPECT_EQ(fake.writes.size(), 1u);
  EXPECT_TRUE(link.isOpen());
}

TEST_F(SerialLinkTest, WriteWithoutCarrierSkipsTheDsrWait) {
  PortSettings settings = programSettings();
  settings.cdMs = 20;
  settings.dsrMs = 20;
  fake.modemStatus = MS_DSR_ON | MS_RLSD_ON;
  ASSERT_EQ(link.open(fake, settings), kStatusOk);
  fake.modemStatus = MS_DSR_ON;
  const std::size_t pollsBefore = polls();
  EXPECT_EQ(link.write("\x01"), kStatusWriteFailed);
  EXPECT_EQ(polls() - pollsBefore, 21u);
  EXPECT_TRUE(fake.callsOf({"WriteFile"}).empty());
}

TEST_F(SerialLinkTest, CountsTheWaitingBytesInSixtyFourBits) {
  ASSERT_EQ(link.open(fake, programSettings()), kStatusOk);
  fake.bytesWaiting = 8;
  WaitingCount waiting = link.waitingCount();
  EXPECT_EQ(waiting.status, kStatusOk);
  EXPECT_EQ(waiting.count, 8u);
  fake.bytesWaiting = 0xFFFFFFFFu;  // never a negative count
  EXPECT_EQ(link.waitingCount().count, 0xFFFFFFFFu);
}

TEST_F(SerialLinkTest, FailedCountIsStatusOneAndZeroBytes) {
  ASSERT_EQ(link.open(fake, programSettings()), kStatusOk);
  fake.bytesWaiting = 8;
  fake.clearCommErrorOk = false;
  const WaitingCount waiting = link.waitingCount();
  EXPECT_EQ(waiting.status, kStatusFailed);
  EXPECT_EQ(waiting.count, 0u);
}

TEST_F(SerialLinkTest, ClosesOnceAndRefusesWorkAfterwards) {
  ASSERT_EQ(link.open(fake, programSettings()), kStatusOk);
  EXPECT_EQ(link.close(), kStatusOk);
  EXPECT_EQ(link.close(), kStatusOk);
  EXPECT_EQ(fake.closes, 1);
  EXPECT_FALSE(fake.portOpen);
  EXPECT_EQ(link.write("\x01"), kStatusWriteFailed);
  EXPECT_EQ(link.waitingCount().status, kStatusFailed);
  EXPECT_TRUE(fake.callsOf({"WriteFile", "ClearCommError"}).empty());
}

TEST_F(SerialLinkTest, ReopeningClosesTheFirstPort) {
  ASSERT_EQ(link.open(fake, programSettings(2)), kStatusOk);
  fake.createFileFailures = 1;
  EXPECT_EQ(link.open(fake, programSettings(3)), kStatusOpenFailed);
  EXPECT_EQ(fake.closes, 1);
  EXPECT_FALSE(link.isOpen());
}

TEST(SerialLinkLifetime, DestructorClosesALinkStillOpen) {
  FakePlatform fake;
  {
    SerialLink link;
    ASSERT_EQ(link.open(fake, programSettings()), kStatusOk);
  }
  EXPECT_EQ(fake.closes, 1);
  EXPECT_FALSE(fake.portOpen);
}

// ---- The program's list of open links ----

class OpenLinkList : public ::testing::Test {
 protected:
  FakePlatform fake;
  MillisecondClock clock;
  OpenLinks openLinks;
};

TEST_F(OpenLinkList, ClosesALinkLeftOpenOnce) {
  {
    SerialLink link(clock, openLinks);
    ASSERT_EQ(link.open(fake, programSettings()), kStatusOk);
    openLinks.closeAll();
    EXPECT_EQ(fake.closes, 1);
    EXPECT_FALSE(link.isOpen());
  }
  EXPECT_EQ(fake.closes, 1);  // not again when the link goes
}

TEST_F(OpenLinkList, LeavesClosedLinksAlone) {
  SerialLink closed(clock, openLinks), open(clock, openLinks), failed(clock, openLinks);
  ASSERT_EQ(closed.open(fake, programSettings()), kStatusOk);
  closed.close();
  ASSERT_EQ(open.open(fake, programSettings()), kStatusOk);
  fake.createFileFailures = 1;
  ASSERT_EQ(failed.open(fake, programSettings()), kStatusOpenFailed);
  openLinks.closeAll();
  EXPECT_EQ(fake.closes, 2);  // the one closed by hand, and the one left open
  EXPECT_FALSE(open.isOpen());
}

TEST_F(OpenLinkList, ClosesEveryLinkStillOpenWhateverTheOrderTheyCloseIn) {
  SerialLink first(clock, openLinks), second(clock, openLinks), third(clock, openLinks);
  ASSERT_EQ(first.open(fake, programSettings(1)), kStatusOk);
  ASSERT_EQ(second.open(fake, programSettings(2)), kStatusOk);
  ASSERT_EQ(third.open(fake, programSettings(3)), kStatusOk);
  second.close();  // from the middle of the list
  openLinks.closeAll();
  EXPECT_EQ(fake.closes, 3);
  EXPECT_FALSE(first.isOpen());
  EXPECT_FALSE(third.isOpen());
}

// The line waits of every link read the program's one clock, whose source is chosen once.
TEST_F(OpenLinkList, LinksShareTheProgramsClock) {
  SerialLink first(clock, openLinks), second(clock, openLinks);
  PortSettings waiting = programSettings();
  waiting.cdMs = 5;
  fake.modemStatus = win::MS_RLSD_ON;
  ASSERT_EQ(first.open(fake, waiting), kStatusOk);
  ASSERT_EQ(second.open(fake, waiting), kStatusOk);
  EXPECT_EQ(fake.callsOf({"QueryPerformanceFrequency"}).size(), 1u);
}

// The program counts the card's answer and never reads it, so a purge is what makes the count
// start afresh.
TEST_F(SerialLinkTest, PurgingDropsWhatCameBeforeButNotWhatIsStillOnItsWay) {
  ASSERT_EQ(link.open(fake, programSettings()), kStatusOk);
  fake.arrive("stale");
  fake.arrive("fresh", 1000);
  ASSERT_EQ(link.waitingCount().count, 5u);
  ASSERT_EQ(link.purgeInput(), kStatusOk);
  EXPECT_EQ(fake.callsOf({"PurgeComm"}), Calls{"PurgeComm 8"});  // PURGE_RXCLEAR alone
  EXPECT_EQ(link.waitingCount().count, 0u);
  fake.nowUs += 1000;
  EXPECT_EQ(link.waitingCount().count, 5u);
}

TEST_F(SerialLinkTest, APurgeThePortRefusesAndOneAfterCloseFail) {
  ASSERT_EQ(link.open(fake, programSettings()), kStatusOk);
  fake.purgeCommOk = false;
  EXPECT_EQ(link.purgeInput(), kStatusFailed);
  fake.purgeCommOk = true;
  link.close();
  EXPECT_EQ(link.purgeInput(), kStatusFailed);
  EXPECT_EQ(fake.callsOf({"PurgeComm"}).size(), 1u);  // the closed link asks nothing
}

}  // namespace
}  // namespace schaltix
