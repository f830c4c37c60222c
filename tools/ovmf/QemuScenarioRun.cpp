#include "QemuScenarioRun.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "Target.h"

namespace ovmf {

namespace {

constexpr std::string_view kExceptionDump = "!!!! ";

// EDK II's DebugAssert: "ASSERT [Module] File.c(123): Expression" (or
// without the module's name), at the start of a line.
constexpr std::string_view kAssert = "ASSERT ";

bool WriteFile(const std::filesystem::path &path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return out.good();
}

std::string FirstLine(const std::string &text) {
  return text.substr(0, text.find('\n'));
}

// QEMU's words when the port for its gdb stub is taken.
bool GdbSocketRefused(const std::string &qemu_said) {
  return qemu_said.find("Address already in use") != std::string::npos ||
         qemu_said.find("Failed to bind socket") != std::string::npos;
}

// --log: the debug console as it was when the run ended.
void KeepLog(const std::filesystem::path &debug, const std::filesystem::path &log) {
  if (log.empty())
    return;
  std::error_code error;
  if (std::filesystem::exists(debug, error))
    std::filesystem::copy_file(debug, log, std::filesystem::copy_options::overwrite_existing,
                               error);
  else if (!WriteFile(log, {}))
    error = std::make_error_code(std::errc::io_error);
  if (error)
    throw std::runtime_error(
        fmt::format("--log {}: cannot write: {}", log.string(), error.message()));
}

// OVMF's exception dump on the serial port, its first line whole.
bool DumpComplete(const std::filesystem::path &serial_log) {
  std::error_code error;
  if (std::filesystem::file_size(serial_log, error) == 0 || error)
    return false;
  const std::string serial = ReadText(serial_log);
  const std::size_t dump = serial.find(kExceptionDump);
  return dump != std::string::npos && serial.find('\n', dump) != std::string::npos;
}

// The debug console as it grows. A DEBUG core's log reaches some 100 KiB, so
// only what was added since the last look is read; only whole lines are
// judged (the console is written a byte at a time, and an ASSERT's line
// must be seen to its end).
class ConsoleWatch {
public:
  explicit ConsoleWatch(std::filesystem::path path) : path_(std::move(path)) {}

  // Whether a line added since the last call is a failed ASSERT or holds
  // `marker` (when not empty).
  bool Stopped(std::string_view marker) {
    std::ifstream in(path_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(looked_));
    const std::string added(std::istreambuf_iterator<char>(in), {});
    looked_ += added.size();
    partial_ += added;
    std::size_t line_start = 0;
    for (std::size_t end; (end = partial_.find('\n', line_start)) != std::string::npos;
         line_start = end + 1) {
      const std::string_view line(partial_.data() + line_start, end - line_start);
      if (line.rfind(kAssert, 0) == 0 ||
          (!marker.empty() && line.find(marker) != std::string_view::npos))
        return true;
    }
    partial_.erase(0, line_start);
    return false;
  }

private:
  std::filesystem::path path_;
  std::uint64_t looked_ = 0;
  std::string partial_;
};

// Whether QEMU could listen on 127.0.0.1:PORT (it sets SO_REUSEADDR too, so
// a port left in TIME_WAIT is no obstacle to it either); the reason if not.
std::optional<std::string> PortTaken(unsigned port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return std::nullopt; // QEMU will say what is wrong
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
  const int bind_errno = errno;
  ::close(fd);
  if (bound || bind_errno != EADDRINUSE)
    return std::nullopt;
  return std::string(std::strerror(bind_errno));
}

} // namespace

std::optional<std::vector<std::uint8_t>> ReadFile(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::nullopt;
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::string ReadText(const std::filesystem::path &path) {
  auto bytes = ReadFile(path);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

std::optional<std::string> GdbPortRefusal(std::optional<unsigned> port) {
  if (!port)
    return std::nullopt;
  if (auto why = PortTaken(*port))
    return fmt::format("--gdb {}: 127.0.0.1:{} is in use ({}); name a free port", *port, *port,
                       *why);
  return std::nullopt;
}

std::optional<std::string> FirstAssert(const std::string &log) {
  for (std::size_t at = 0; at < log.size();) {
    std::size_t end = log.find('\n', at);
    if (end == std::string::npos)
      end = log.size();
    if (log.compare(at, kAssert.size(), kAssert) == 0) {
      const std::string line = log.substr(at, end - at);
      return line.substr(0, line.find_last_not_of('\r') + 1);
    }
    at = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> ExceptionDump(const std::string &serial) {
  const std::size_t dump = serial.find(kExceptionDump);
  if (dump == std::string::npos)
    return std::nullopt;
  return serial.substr(dump, serial.find_first_of("\r\n", dump) - dump);
}

QemuScenarioRun::QemuScenarioRun(const std::filesystem::path &scratch, std::string_view kind,
                                 const std::filesystem::path &code,
                                 std::chrono::milliseconds timeout,
                                 std::optional<unsigned> gdb_port)
    : dir_(scratch, kind) {
  plan_.code = code;
  plan_.unit1 = dir_.path() / "unit1.fd";
  plan_.blob = dir_.path() / "scenario.bin";
  plan_.serial = dir_.path() / "serial.log";
  plan_.debug = dir_.path() / "debug.log";
  plan_.stderr_log = dir_.path() / "qemu.stderr";
  plan_.timeout = timeout;
  plan_.gdb_port = gdb_port;
}

void QemuScenarioRun::WriteFiles(std::span<const std::uint8_t> blob,
                                 std::span<const std::uint8_t> unit1) {
  if (!WriteFile(plan_.blob, blob) || !WriteFile(plan_.unit1, unit1))
    throw std::runtime_error(
        fmt::format("cannot write the run's files in {}", dir_.path().string()));
}

QemuOutcome QemuScenarioRun::Run(const std::filesystem::path &qemu,
                                 const std::filesystem::path &log, std::string_view stop_at) {
  ConsoleWatch console(plan_.debug);
  plan_.hopeless = [this, &console, stop_at] {
    return DumpComplete(plan_.serial) || console.Stopped(stop_at);
  };
  const QemuOutcome outcome = RunQemu(qemu, plan_);
  plan_.hopeless = nullptr;
  KeepLog(plan_.debug, log);
  if (outcome.kind == QemuOutcome::Kind::Interrupted) {
    throw pei::Interrupted(
        fmt::format("QEMU was ended by signal {} ({}), which secpei did not send", outcome.signal,
                    strsignal(outcome.signal)));
  }
  return outcome;
}

std::string QemuScenarioRun::QemuSaid() const {
  return FirstLine(ReadText(plan_.stderr_log));
}

std::vector<std::string> QemuScenarioRun::Failures(const QemuOutcome &outcome,
                                                   std::string_view reporter) const {
  std::vector<std::string> failures;
  switch (outcome.kind) {
  case QemuOutcome::Kind::NotStarted:
    failures.push_back(fmt::format("QEMU did not start: {}", outcome.error));
    break;
  case QemuOutcome::Kind::GaveUp: // the exception dump or the ASSERT below says why
  case QemuOutcome::Kind::Interrupted:
    break;
  case QemuOutcome::Kind::TimedOut:
    failures.push_back(
        fmt::format("QEMU ran past the {} ms timeout and was killed", plan_.timeout.count()));
    break;
  case QemuOutcome::Kind::Exited:
    // The exit device makes QEMU's status (value << 1) | 1; the PEIM writes 0.
    if (outcome.exit_status != 1) {
      const std::string qemu_said = QemuSaid();
      if (plan_.gdb_port && GdbSocketRefused(qemu_said)) {
        throw std::runtime_error(fmt::format("--gdb {}: QEMU could not listen on 127.0.0.1:{}: {}",
                                             *plan_.gdb_port, *plan_.gdb_port, qemu_said));
      }
      failures.push_back(
          fmt::format("QEMU exited with status {}, not through {}", outcome.exit_status, reporter));
    }
    break;
  }
  if (auto assertion = FirstAssert(DebugLog()))
    failures.push_back(fmt::format("the firmware failed an ASSERT: {}", *assertion));
  if (auto dump = ExceptionDump(Serial()))
    failures.push_back(fmt::format("the serial log holds a CPU exception dump: {}", *dump));
  return failures;
}

std::string QemuScenarioRun::KeepLogs() {
  std::error_code ignored;
  std::filesystem::remove(plan_.unit1, ignored);
  dir_.Keep();
  return fmt::format("logs kept: {}, {} (QEMU's own messages: {})", plan_.debug.string(),
                     plan_.serial.string(), plan_.stderr_log.string());
}

} // namespace ovmf
