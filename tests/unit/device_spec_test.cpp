#include "serial/device_spec.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace schaltix {
namespace {

const char* name(Parity parity) {
  switch (parity) {
    case Parity::none:
      return "none";
    case Parity::even:
      return "even";
    case Parity::odd:
      return "odd";
    case Parity::space:
      return "space";
    case Parity::mark:
      return "mark";
  }
  return "?";
}

const char* name(StopBits stopBits) {
  switch (stopBits) {
    case StopBits::one:
      return "1";
    case StopBits::oneAndHalf:
      return "1.5";
    case StopBits::two:
      return "2";
  }
  return "?";
}

// Every field on one line, so a failing case shows which setting went astray.
std::string describe(const ParsedDeviceSpec& parsed) {
  const PortSettings& s = parsed.settings;
  std::ostringstream out;
  out << "status " << parsed.status << " name '" << s.deviceName << "' port " << s.port << " speed "
      << s.speed << " data " << s.dataBits << " parity " << name(s.parity) << " stop "
      << name(s.stopBits) << " cts " << s.ctsMs << " dsr " << s.dsrMs << " cd " << s.cdMs
      << " open " << s.openMs << " irq " << s.irq << " tx " << s.txQueue << " rx " << s.rxQueue
      << " flags";
  const std::pair<bool, const char*> flags[] = {{s.suppressRts, "RS"},    {s.textMode, "text"},
                                                {s.checkParity, "PE"},    {s.keepDtr, "DT"},
                                                {s.discardOnError, "FE"}, {s.ignoreErrors, "ME"}};
  for (const auto& [on, flag] : flags)
    if (on) out << ' ' << flag;
  return out.str();
}

ParsedDeviceSpec accepted(std::string deviceName, std::uint32_t port,
                          const std::function<void(PortSettings&)>& change = {}) {
  ParsedDeviceSpec parsed;
  parsed.settings.deviceName = std::move(deviceName);
  parsed.settings.port = port;
  if (change) change(parsed.settings);
  return parsed;
}

ParsedDeviceSpec malformed() { return {1, {}}; }

TEST(DeviceSpec, ProgramsOwnTextGivesTheLineItDrives) {
  PortSettings expected;
  expected.deviceName = "COM2:";
  expected.port = 2;
  expected.speed = 19200;
  expected.parity = Parity::none;
  expected.dataBits = 8;
  expected.stopBits = StopBits::one;
  expected.textMode = false;
  expected.ctsMs = 0;
  expected.dsrMs = 0;
  expected.cdMs = 0;
  expected.suppressRts = true;

  EXPECT_EQ(describe(parseDeviceSpec("Com2:19200,N,8,1,BIN,Cs0,Ds0,Cd0,RS")),
            describe({0, expected}));
}

struct PortCase {
  std::string text;
  ParsedDeviceSpec expected;
};

const std::string kSuffix = ":19200,N,8,1,BIN,Cs0,Ds0,Cd0,RS";

void programLine(PortSettings& s) {
  s.speed = 19200;
  s.parity = Parity::none;
  s.dataBits = 8;
  s.ctsMs = s.dsrMs = s.cdMs = 0;
  s.suppressRts = true;
}

TEST(DeviceSpec, PortPartNamesThePort) {
  const std::vector<PortCase> cases{
      {"Com2:", accepted("COM2:", 2)},
      {"com2:", accepted("COM2:", 2)},
      {"COM012:", accepted("COM12:", 12)},
      {"COM00000000000000000002:", accepted("COM2:", 2)},
      {"COM4294967295:", accepted("COM4294967295:", 4294967295u)},
      {"COM:", accepted("COM", 0)},
      {"COM0:", accepted("COM0", 0)},
      {"SER:", accepted("COM1:", 1)},
      {"sEr:600", accepted("COM1:", 1, [](PortSettings& s) { s.speed = 600; })},
      {"Port5:", accepted("Port5", 0)},
      {"Port5" + kSuffix, accepted("Port5", 0, programLine)},
      {"COM" + kSuffix, accepted("COM", 0, programLine)},
      {"Com12" + kSuffix, accepted("COM12:", 12, programLine)},
      {":300", accepted("", 0, [](PortSettings& s) { s.speed = 300; })},
      {std::string(127, 'x') + ":", accepted(std::string(127, 'x'), 0)},
      {"COM" + std::string(124, '0') + ":", accepted("COM" + std::string(124, '0'), 0)},
      {"COM" + std::string(300, '0') + "2:", accepted("COM2:", 2)},
      // The first colon ends the port part; a second one stands in the speed field.
      {"Com2:" + kSuffix, malformed()},
      {"ab:", malformed()},  // three characters are too short for anything but SER:
      {"SER", malformed()},
      {"COM", malformed()},
      {"", malformed()},
      {"COM2", malformed()},
      {"COM2x:", malformed()},
      {"COM 2:", malformed()},
      {"COMX:", malformed()},
      {"COM2X" + kSuffix, malformed()},
      {"COM4294967296:", malformed()},
      {"COM4294967298:", malformed()},  // would be COM2 if the digits wrapped
      {"Port5", malformed()},
      {std::string(128, 'x') + ":", malformed()},
      {"COM" + std::string(125, '0') + ":", malformed()},
  };
  for (const PortCase& c : cases)
    EXPECT_EQ(describe(parseDeviceSpec(c.text)), describe(c.expected)) << "text '" << c.text << "'";
}

struct OptionCase {
  std::string options;                        // after "COM1:"
  std::function<void(PortSettings&)> change;  // from the defaults; none for a malformed text
};

void expectOptions(const std::vector<OptionCase>& cases) {
  for (const OptionCase& c : cases) {
    const ParsedDeviceSpec expected = c.change ? accepted("COM1:", 1, c.change) : malformed();
    EXPECT_EQ(describe(parseDeviceSpec("COM1:" + c.options)), describe(expected))
        << "options '" << c.options << "'";
  }
}

using S = PortSettings&;

TEST(DeviceSpec, PositionalSettings) {
  expectOptions({
      {"", [](S) {}},
      {"19200", [](S s) { s.speed = 19200; }},
      {"+300", [](S) {}},
      {"-1", [](S s) { s.speed = 4294967295u; }},
      {"4294967296", [](S s) { s.speed = 4294967295u; }},
      {"19200x", nullptr},
      {"19 200", nullptr},  // spaces inside a field stay in it
      {"x", nullptr},
      {"+", nullptr},
      {"BIN", nullptr},  // keywords come after the four line settings
      {"300,N", [](S s) { s.parity = Parity::none; }},
      {"300,e", [](S) {}},
      {"300,PE", [](S s) { s.checkParity = true; }},
      {"300,o", [](S s) { s.parity = Parity::odd; }},
      {"300,S", [](S s) { s.parity = Parity::space; }},
      {"300,m", [](S s) { s.parity = Parity::mark; }},
      {"300,X", nullptr},
      {"300,NONE", nullptr},
      {"300,N N", nullptr},
      {"300,N,8", [](S s) { s.parity = Parity::none, s.dataBits = 8; }},
      {"300,N,08", [](S s) { s.parity = Parity::none, s.dataBits = 8; }},
      {"300,N,8x", nullptr},
      {"300,,8", [](S s) { s.dataBits = 8; }},
      {"300, ,8", [](S s) { s.dataBits = 8; }},
      {"300,\t,8", [](S s) { s.dataBits = 8; }},
      {" 19200 , n ,8", [](S s) { s.speed = 19200, s.parity = Parity::none, s.dataBits = 8; }},
      {"\t19200\t,\tn\t", [](S s) { s.speed = 19200, s.parity = Parity::none; }},
      // Only spaces and tabs separate fields; strtoul itself skips other white space
      // before the digits but leaves it after them.
      {"\n600", [](S s) { s.speed = 600; }},
      {"600\n", nullptr},
      {"300,", [](S) {}},
      {"300,,", [](S) {}},
      {",,,,RS", [](S s) { s.suppressRts = true; }},
  });
}

TEST(DeviceSpec, StopBits) {
  expectOptions({
      {"1200,N,8,1", [](S s) { s.speed = 1200, s.parity = Parity::none, s.dataBits = 8; }},
      {",,,1.5", [](S s) { s.stopBits = StopBits::oneAndHalf; }},
      {",,,2", [](S s) { s.stopBits = StopBits::two; }},
      {",,,1.0", [](S) {}},
      {",,,1.50", [](S s) { s.stopBits = StopBits::oneAndHalf; }},
      {",,,2.", [](S s) { s.stopBits = StopBits::two; }},
      {",,,15e-1", [](S s) { s.stopBits = StopBits::oneAndHalf; }},
      {",,,0.2E1", [](S s) { s.stopBits = StopBits::two; }},
      {",,,15d-1", [](S s) { s.stopBits = StopBits::oneAndHalf; }},  // msvcrt's exponent
      {",,,+1", [](S) {}},
      {",,,1.2", nullptr},
      {",,,3", nullptr},
      {",,,0", nullptr},
      {",,,-1", nullptr},
      {",,,1e", nullptr},
      {",,,1x", nullptr},
      {",,,.", nullptr},
      {",,,0x1p0", nullptr},  // the C libraries of both builds would take these three
      {",,,inf", nullptr},
      {",,,nan", nullptr},
      {",,,RS", nullptr},
      // When none is given, the final speed and data width choose.
      {"110,N,5",
       [](S s) {
         s.speed = 110, s.parity = Parity::none, s.dataBits = 5, s.stopBits = StopBits::oneAndHalf;
       }},
      {"110,N,8",
       [](S s) {
         s.speed = 110, s.parity = Parity::none, s.dataBits = 8, s.stopBits = StopBits::two;
       }},
      {"110", [](S s) { s.speed = 110, s.stopBits = StopBits::two; }},
      {"0,,5", [](S s) { s.speed = 0, s.dataBits = 5, s.stopBits = StopBits::oneAndHalf; }},
      {"111,,5", [](S s) { s.speed = 111, s.dataBits = 5; }},
      {"110,N,8,1", [](S s) { s.speed = 110, s.parity = Parity::none, s.dataBits = 8; }},
      {"110,,5,", [](S s) { s.speed = 110, s.dataBits = 5, s.stopBits = StopBits::oneAndHalf; }},
      {"110,,5,2", [](S s) { s.speed = 110, s.dataBits = 5, s.stopBits = StopBits::two; }},
  });
}

TEST(DeviceSpec, Keywords) {
  expectOptions({
      {",,,,CS500", [](S s) { s.ctsMs = 500; }},
      {",,,,cs 500", [](S s) { s.ctsMs = 500; }},
      {",,,,Cs\t+7", [](S s) { s.ctsMs = 7; }},
      {",,,,CS-1", [](S s) { s.ctsMs = 4294967295u; }},
      {",,,,CS", [](S s) { s.ctsMs = 0; }},
      {",,,,CS  ", [](S s) { s.ctsMs = 0; }},
      {",,,,CSx", nullptr},
      {",,,,CS5x", nullptr},
      {",,,,CS+", nullptr},
      {",,,,CSS", nullptr},
      {",,,,DS250", [](S s) { s.dsrMs = 250; }},
      {",,,,cd100", [](S s) { s.cdMs = 100; }},
      {",,,,OP7", [](S s) { s.openMs = 7; }},
      {",,,,TB4096", [](S s) { s.txQueue = 4096; }},
      {",,,,rb2048", [](S s) { s.rxQueue = 2048; }},
      {",,,,RS", [](S s) { s.suppressRts = true; }},
      {",,,,rs", [](S s) { s.suppressRts = true; }},
      {",,,,LF", [](S s) { s.textMode = true; }},
      {",,,,Asc", [](S s) { s.textMode = true; }},
      {",,,,BIN", [](S) {}},
      {",,,,LF,BIN", [](S) {}},
      {",,,,BIN,ASC", [](S s) { s.textMode = true; }},
      {",,,,PE", [](S s) { s.checkParity = true; }},
      {",,,,DT", [](S s) { s.keepDtr = true; }},
      {",,,,fe", [](S s) { s.discardOnError = true; }},
      {",,,,ME", [](S s) { s.ignoreErrors = true; }},
      {",,,,IR5", [](S s) { s.irq = 5; }},
      {",,,,IR", [](S) {}},
      {",,,,DTR", nullptr},  // whole-field keywords take nothing after them
      {",,,,RS1", nullptr},
      {",,,,BINARY", nullptr},
      {",,,,R S", nullptr},
      {",,,,XX", nullptr},
      {",,,,CS5,cs7", [](S s) { s.ctsMs = 7; }},
      {",,,,RS,,DT,", [](S s) { s.suppressRts = s.keepDtr = true; }},
      {",PE,,,BIN,LF", [](S s) { s.checkParity = s.textMode = true; }},
      {",N,,,PE", [](S s) { s.parity = Parity::none, s.checkParity = true; }},
      {",PE,,,,,,,,,,,,,,,,,,,,,TB1", [](S s) { s.checkParity = true, s.txQueue = 1; }},
  });
}

TEST(DeviceSpec, MalformedFieldDiscardsWhatTheEarlierOnesSet) {
  const ParsedDeviceSpec parsed = parseDeviceSpec("COM3:19200,N,8,2,CS5,RS,XX,DT");
  EXPECT_EQ(describe(parsed), describe(malformed()));
}

}  // namespace
}  // namespace schaltix
