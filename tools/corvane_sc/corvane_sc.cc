// corvane-sc: the command line of the service manager, for people, test fixtures and package
// installers. Every failure prints the Windows error code it stands for and exits with 1.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/service_dispatcher.h"
#include "platform/service_manager.h"

namespace {

using namespace corvane::platform;

// Printed only for --help, -h or help, with exit status 0. The statuses it promises are the ones
// Fail (1) and UsageError (2) return, so a new command that reports errors through those two keeps
// to this text.
constexpr const char* kUsage =
    "Usage: corvane-sc COMMAND NAME [OPTION= VALUE ...]\n"
    "       corvane-sc start-auto | stop-all [wait= SECONDS]\n"
    "\n"
    "Manages the services of the service manager below $CORVANE_ROOT (the real machine when\n"
    "unset).\n"
    "\n"
    "Commands:\n"
    "  create NAME binPath= COMMAND-LINE [start= demand|disabled|auto] [DisplayName= TEXT]\n"
    "                 register a service; COMMAND-LINE is one argument, quoted as on Windows\n"
    "                 when the program's path holds blanks, and runs without a shell\n"
    "  config NAME start= demand|disabled|auto\n"
    "                 change how the service may be started\n"
    "  start NAME     start the service and show its state; a service whose program ends at\n"
    "                 once did not start (exit status 1)\n"
    "  stop NAME      ask the service to stop and wait (up to 30 s) until it has stopped\n"
    "  query NAME     show the service's state\n"
    "  delete NAME    remove the service (once it has stopped, when it still runs)\n"
    "  control NAME CONTROL [EVENT SESSION-ID]\n"
    "                 send a control to the running service: stop, pause, continue,\n"
    "                 interrogate, shutdown, a user code 128..255, or sessionchange with its\n"
    "                 event (logon, logoff, lock, unlock, or a number) and session id\n"
    "  start-auto     start every service whose start type is auto and that is not running,\n"
    "                 as at the machine's start (the system unit corvane-services runs it);\n"
    "                 one line per service, exit status 1 when any of them failed to start\n"
    "  stop-all [wait= SECONDS]\n"
    "                 ask every running service to stop, all at once, and wait up to SECONDS\n"
    "                 (default 30) until they have; as at the machine's shutdown. Exit status\n"
    "                 1 when any of them did not stop\n"
    "\n"
    "Options are written \"option= value\" or \"option=value\".\n"
    "Exit status: 0 on success, 1 when the service manager refused (the Windows error code is\n"
    "printed), 2 for a command line that cannot be understood.\n";

// Turns a dwCurrentState into the name printed by PrintStatus and by the failure lines of
// ReportOutcomes. Any value outside the seven known states prints as UNKNOWN and is never
// rejected.
const char* StateName(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED:
      return "STOPPED";
    case SERVICE_START_PENDING:
      return "START_PENDING";
    case SERVICE_STOP_PENDING:
      return "STOP_PENDING";
    case SERVICE_RUNNING:
      return "RUNNING";
    case SERVICE_CONTINUE_PENDING:
      return "CONTINUE_PENDING";
    case SERVICE_PAUSE_PENDING:
      return "PAUSE_PENDING";
    case SERVICE_PAUSED:
      return "PAUSED";
    default:
      return "UNKNOWN";
  }
}

// Gives the short explanation that follows the number in every failure line. A code not listed
// here gets the generic text, but callers still print the numeric code, so nothing is lost for
// unlisted errors.
const char* ErrorText(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
      return "the service's program was not found";
    case ERROR_ACCESS_DENIED:
      return "access is denied";
    case ERROR_INVALID_PARAMETER:
      return "a parameter is not valid";
    case ERROR_INVALID_DATA:
      return "the service's configuration is damaged";
    case ERROR_INVALID_NAME:
      return "the service name is not valid (at most 228 bytes, no '/' or '\\')";
    case ERROR_SERVICE_REQUEST_TIMEOUT:
      return "the service did not respond to the start or control request in a timely fashion";
    case ERROR_PROCESS_ABORTED:
      return "the service's process ended unexpectedly";
    case ERROR_INVALID_SERVICE_CONTROL:
      return "the service does not accept that control";
    case ERROR_SERVICE_CANNOT_ACCEPT_CTRL:
      return "the service cannot accept controls now";
    case ERROR_SERVICE_ALREADY_RUNNING:
      return "the service is already running";
    case ERROR_SERVICE_DISABLED:
      return "the service is disabled";
    case ERROR_SERVICE_DOES_NOT_EXIST:
      return "the service does not exist";
    case ERROR_SERVICE_NOT_ACTIVE:
      return "the service has not been started";
    case ERROR_SERVICE_MARKED_FOR_DELETE:
      return "the service has been marked for deletion";
    case ERROR_SERVICE_EXISTS:
      return "the service already exists";
    default:
      return "the operation failed";
  }
}

// Writes to stderr and returns 1, so a caller can end with `return Fail(...)` and the value
// becomes the process's exit status.
int Fail(const char* operation, DWORD error) {
  std::fprintf(stderr, "corvane-sc: %s failed with error %lu: %s.\n", operation,
               static_cast<unsigned long>(error), ErrorText(error));
  return 1;
}

// Returns 2, the status kUsage gives for a command line that cannot be understood. Nothing touches
// the service manager before this is returned.
int UsageError(const std::string& message) {
  std::fprintf(stderr, "corvane-sc: %s\nTry 'corvane-sc --help'.\n", message.c_str());
  return 2;
}

// Prints the exit code twice, in decimal and in hex. The state is printed both as its number and
// as its name from StateName.
void PrintStatus(const std::string& name, const SERVICE_STATUS_PROCESS& status) {
  std::printf("SERVICE_NAME: %s\n", name.c_str());
  std::printf("        STATE              : %lu  %s\n",
              static_cast<unsigned long>(status.dwCurrentState), StateName(status.dwCurrentState));
  std::printf("        WIN32_EXIT_CODE    : %lu  (0x%lx)\n",
              static_cast<unsigned long>(status.dwWin32ExitCode),
              static_cast<unsigned long>(status.dwWin32ExitCode));
  std::printf("        CHECKPOINT         : 0x%lx\n",
              static_cast<unsigned long>(status.dwCheckPoint));
  std::printf("        WAIT_HINT          : 0x%lx\n",
              static_cast<unsigned long>(status.dwWaitHint));
  std::printf("        PID                : %lu\n", static_cast<unsigned long>(status.dwProcessId));
}

// "option= value" and "option=value" pairs, keyed by the lower-case option name.
bool ParseOptions(const std::vector<std::string>& args, std::map<std::string, std::string>* options,
                  std::string* error) {
  // The index can step past the value when the value is the next argument, so this is not a plain
  // one-per-argument loop.
  for (size_t i = 0; i < args.size(); ++i) {
    const auto eq = args[i].find('=');
    // An argument with no '=' fails, so a stray positional word is an error. "=value" also fails
    // because it has no option name.
    if (eq == std::string::npos || eq == 0) {
      *error = "expected option= value, found '" + args[i] + "'";
      return false;
    }
    std::string key = args[i].substr(0, eq);
    // Only the key is lower-cased, so binPath= and BINPATH= both become "binpath". Values keep
    // their case.
    for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = args[i].substr(eq + 1);
    // Strips leading blanks, so "start= auto" passed as one quoted argument still works. An
    // all-blank value is cleared entirely, because find_first_not_of returns npos.
    value.erase(0, value.find_first_not_of(" \t"));
    // An empty value takes the next argument. For example, {"start=", "auto"} gives start -> auto,
    // and i ends at 1. A repeated option overwrites the earlier one in the map.
    if (value.empty()) {
      // A trailing "start=" with nothing after it has no value to take.
      if (i + 1 >= args.size()) {
        *error = "option " + key + "= has no value";
        return false;
      }
      value = args[++i];
    }
    (*options)[key] = value;
  }
  return true;
}

// Matches only exact lower-case words, so "Auto" is rejected. On failure *startType is left
// unchanged.
bool ParseStartType(const std::string& text, DWORD* startType) {
  if (text == "demand")
    *startType = SERVICE_DEMAND_START;
  else if (text == "disabled")
    *startType = SERVICE_DISABLED;
  else if (text == "auto")
    *startType = SERVICE_AUTO_START;
  else
    return false;
  return true;
}

// Options are visited in the map's alphabetical key order. The first unknown key or bad start=
// value ends the command with status 2 before the manager is opened.
int Create(const std::string& name, const std::map<std::string, std::string>& options) {
  ServiceConfig config;
  for (const auto& [key, value] : options) {
    if (key == "binpath")
      config.binaryPathName = value;
    else if (key == "displayname")
      config.displayName = value;
    else if (key == "start") {
      if (!ParseStartType(value, &config.startType))
        return UsageError("start= takes demand, disabled or auto");
    } else
      return UsageError("create does not take the option " + key + "=");
  }
  // binPath= is checked after the loop, so a create with only other options still reaches this
  // error.
  if (config.binaryPathName.empty()) return UsageError("create needs binPath= COMMAND-LINE");
  // When DisplayName= is not given, the service name doubles as its display name.
  if (config.displayName.empty()) config.displayName = name;
  std::unique_ptr<ServiceControlManager> manager;
  // These `if (DWORD e = ...)` tests treat any nonzero code as failure, relying on ERROR_SUCCESS
  // being 0.
  if (DWORD e =
          ServiceControlManager::Open(SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE, &manager))
    return Fail("OpenSCManager", e);
  std::unique_ptr<ServiceHandle> service;
  if (DWORD e = manager->CreateService(name, config, SERVICE_ALL_ACCESS, &service))
    return Fail("CreateService", e);
  std::printf("%s is created.\n", name.c_str());
  return 0;
}

// Opens the manager, then the named service with only the rights the command needs, and hands the
// handle to the action. Both handles belong to unique_ptrs and are released after the action
// returns, on success or failure.
int WithService(const std::string& name, DWORD access, DWORD managerAccess,
                int (*action)(ServiceHandle&, const std::map<std::string, std::string>&),
                const std::map<std::string, std::string>& options) {
  std::unique_ptr<ServiceControlManager> manager;
  if (DWORD e = ServiceControlManager::Open(managerAccess, &manager))
    return Fail("OpenSCManager", e);
  std::unique_ptr<ServiceHandle> service;
  if (DWORD e = manager->OpenService(name, access, &service)) return Fail("OpenService", e);
  return action(*service, options);
}

int Query(ServiceHandle& service, const std::map<std::string, std::string>&) {
  SERVICE_STATUS_PROCESS status;
  if (DWORD e = service.QueryServiceStatusEx(&status)) return Fail("QueryServiceStatus", e);
  PrintStatus(service.name(), status);
  return 0;
}

// A program that ends at once did not start: the state shown is STOPPED, and its exit code (the
// process's own report, or 1067 for one that just ended) is the failure.
int Start(ServiceHandle& service, const std::map<std::string, std::string>&) {
  // The state is read once, right after the start request, with no polling. A service still
  // START_PENDING therefore counts as started.
  if (DWORD e = service.StartService()) return Fail("StartService", e);
  SERVICE_STATUS_PROCESS status;
  if (DWORD e = service.QueryServiceStatusEx(&status)) return Fail("QueryServiceStatus", e);
  PrintStatus(service.name(), status);
  if (status.dwCurrentState != SERVICE_STOPPED) return 0;
  return Fail("StartService",
              status.dwWin32ExitCode != 0 ? status.dwWin32ExitCode : ERROR_PROCESS_ABORTED);
}

// Polls every 100 ms up to 300 times, which is the 30 s the help promises. If the stop reply
// already says STOPPED, the loop never sleeps.
int Stop(ServiceHandle& service, const std::map<std::string, std::string>&) {
  SERVICE_STATUS_PROCESS status;
  if (DWORD e = service.ControlService(SERVICE_CONTROL_STOP, &status))
    return Fail("ControlService", e);
  constexpr auto kPoll = std::chrono::milliseconds(100);
  for (int waited = 0; status.dwCurrentState != SERVICE_STOPPED && waited < 300; ++waited) {
    std::this_thread::sleep_for(kPoll);
    if (DWORD e = service.QueryServiceStatusEx(&status)) return Fail("QueryServiceStatus", e);
  }
  PrintStatus(service.name(), status);
  // The status is printed even on timeout, and then the timeout is reported as
  // ERROR_SERVICE_REQUEST_TIMEOUT.
  return status.dwCurrentState == SERVICE_STOPPED ? 0 : Fail("Stop", ERROR_SERVICE_REQUEST_TIMEOUT);
}

int Config(ServiceHandle& service, const std::map<std::string, std::string>& options) {
  // Requires exactly one option, start=. main already lets options through only for config.
  if (options.size() != 1 || !options.count("start"))
    return UsageError("config takes start= demand|disabled|auto");
  DWORD startType = 0;
  if (!ParseStartType(options.at("start"), &startType))
    return UsageError("start= takes demand, disabled or auto");
  if (DWORD e = service.ChangeStartType(startType)) return Fail("ChangeServiceConfig", e);
  std::printf("%s is configured.\n", service.name().c_str());
  return 0;
}

int Delete(ServiceHandle& service, const std::map<std::string, std::string>&) {
  if (DWORD e = service.DeleteService()) return Fail("DeleteService", e);
  std::printf("%s is deleted.\n", service.name().c_str());
  return 0;
}

// Accepts only decimal digits, at most 10 of them, so stoull cannot overflow or throw. Signs and
// blanks are rejected.
bool ParseNumber(const std::string& text, DWORD* value) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const unsigned long long number = std::stoull(text);
  // Ten digits can still exceed a DWORD; for example, 4294967296 is refused here.
  if (number > 0xFFFFFFFFull) return false;
  *value = static_cast<DWORD>(number);
  return true;
}

// Names must be lower-case and exact. Any other text is tried as a number, and any decimal up to
// 4294967295 passes with no range check here.
bool ParseControl(const std::string& text, DWORD* control) {
  static const std::map<std::string, DWORD> kNames = {
      {"stop", SERVICE_CONTROL_STOP},         {"pause", SERVICE_CONTROL_PAUSE},
      {"continue", SERVICE_CONTROL_CONTINUE}, {"interrogate", SERVICE_CONTROL_INTERROGATE},
      {"shutdown", SERVICE_CONTROL_SHUTDOWN}, {"sessionchange", SERVICE_CONTROL_SESSIONCHANGE}};
  if (const auto found = kNames.find(text); found != kNames.end()) {
    *control = found->second;
    return true;
  }
  return ParseNumber(text, control);
}

// The same rule as ParseControl applies: one of four lower-case names, or any number that
// ParseNumber accepts.
bool ParseSessionEvent(const std::string& text, DWORD* event) {
  static const std::map<std::string, DWORD> kNames = {{"logon", WTS_SESSION_LOGON},
                                                      {"logoff", WTS_SESSION_LOGOFF},
                                                      {"lock", WTS_SESSION_LOCK},
                                                      {"unlock", WTS_SESSION_UNLOCK}};
  if (const auto found = kNames.find(text); found != kNames.end()) {
    *event = found->second;
    return true;
  }
  return ParseNumber(text, event);
}

// Takes positional words, not option= pairs, which is why main sends control here before
// ParseOptions.
int Control(const std::string& name, const std::vector<std::string>& args) {
  if (args.empty()) return UsageError("control needs a control");
  DWORD control = 0;
  if (!ParseControl(args[0], &control)) return UsageError("unknown control '" + args[0] + "'");
  DWORD eventType = 0;
  DWORD sessionId = 0;
  // sessionchange needs exactly an event and a session id; every other control must stand alone.
  // Non-session controls are sent with both values left at 0.
  if (control == SERVICE_CONTROL_SESSIONCHANGE) {
    if (args.size() != 3) return UsageError("sessionchange needs an event and a session id");
    if (!ParseSessionEvent(args[1], &eventType))
      return UsageError("unknown session event '" + args[1] + "'");
    if (!ParseNumber(args[2], &sessionId))
      return UsageError("the session id is not a number: '" + args[2] + "'");
  } else if (args.size() != 1) {
    return UsageError("only sessionchange takes an event and a session id");
  }
  std::unique_ptr<ServiceControlManager> manager;
  if (DWORD e = ServiceControlManager::Open(SC_MANAGER_CONNECT, &manager))
    return Fail("OpenSCManager", e);
  std::unique_ptr<ServiceHandle> service;
  // Asks for full access because the control word is known only at run time, unlike the fixed
  // rights WithService is given.
  if (DWORD e = manager->OpenService(name, SERVICE_ALL_ACCESS, &service))
    return Fail("OpenService", e);
  SERVICE_STATUS_PROCESS status;
  if (DWORD e = service->ControlService(control, eventType, sessionId, &status))
    return Fail("ControlService", e);
  PrintStatus(service->name(), status);
  return 0;
}

// One line per service, failures on stderr, then a count; exit status 1 when any failed.
int ReportOutcomes(const char* operation, const std::vector<ServiceOutcome>& outcomes,
                   const char* none) {
  // Started and stopped outcomes both count as done, since one call only ever sees one of the two
  // kinds.
  int done = 0, already = 0, failed = 0;
  for (const auto& outcome : outcomes) {
    const char* name = outcome.name.c_str();
    switch (outcome.result) {
      case ServiceOutcome::kStarted:
        std::printf("%s: started, pid %lu.\n", name,
                    static_cast<unsigned long>(outcome.status.dwProcessId));
        ++done;
        break;
      case ServiceOutcome::kAlreadyRunning:
        std::printf("%s: already running.\n", name);
        ++already;
        break;
      case ServiceOutcome::kStopped:
        std::printf("%s: stopped.\n", name);
        ++done;
        break;
      case ServiceOutcome::kFailed:
        // Flushes stdout before writing to stderr, so lines keep their order when both streams go
        // to the same place.
        std::fflush(stdout);
        std::fprintf(stderr, "corvane-sc: %s: %s failed with error %lu: %s (state %s).\n", name,
                     operation, static_cast<unsigned long>(outcome.error), ErrorText(outcome.error),
                     StateName(outcome.status.dwCurrentState));
        ++failed;
        break;
    }
  }
  // An empty outcome list prints the `none` text and, with no failures, returns 0.
  if (outcomes.empty())
    std::printf("%s\n", none);
  else if (std::string(operation) == "start")
    std::printf("%d started, %d already running, %d failed.\n", done, already, failed);
  else
    std::printf("%d stopped, %d failed.\n", done, failed);
  return failed == 0 ? 0 : 1;
}

// A nonzero return from StartAutomaticServices is reported as an OpenSCManager failure. Failures
// of single services arrive as outcomes instead.
int StartAuto(const std::vector<std::string>& args) {
  if (!args.empty()) return UsageError("start-auto takes no arguments");
  std::vector<ServiceOutcome> outcomes;
  if (DWORD e = StartAutomaticServices(&outcomes)) return Fail("OpenSCManager", e);
  return ReportOutcomes("start", outcomes, "No service starts automatically.");
}

int StopAll(const std::vector<std::string>& args) {
  std::map<std::string, std::string> options;
  std::string error;
  if (!ParseOptions(args, &options, &error)) return UsageError(error);
  // The default wait is 30 seconds. A repeated wait= keeps its last value, because ParseOptions
  // overwrites earlier ones.
  DWORD seconds = 30;
  for (const auto& [key, value] : options) {
    if (key != "wait") return UsageError("stop-all does not take the option " + key + "=");
    // The number is parsed first, then bounded. For example, wait= 4000 fails with status 2, while
    // wait= 0 is accepted.
    if (!ParseNumber(value, &seconds) || seconds > 3600)
      return UsageError("wait= takes a number of seconds, 0 to 3600");
  }
  std::vector<ServiceOutcome> outcomes;
  if (DWORD e = StopAllServices(std::chrono::seconds(seconds), &outcomes))
    return Fail("OpenSCManager", e);
  return ReportOutcomes("stop", outcomes, "No service is running.");
}

}  // namespace

int main(int argc, char** argv) {
  // Holds the arguments after the program's name.
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return UsageError("a command is needed");
  // All three spellings of help are only recognized in the first position.
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // These two commands take no service name, so they are routed before the check that a name is
  // present.
  if (args[0] == "start-auto") return StartAuto({args.begin() + 1, args.end()});
  if (args[0] == "stop-all") return StopAll({args.begin() + 1, args.end()});
  if (args.size() < 2) return UsageError(args[0] + " needs a service name");
  const std::string& command = args[0];
  const std::string& name = args[1];
  // control skips ParseOptions, since its event and session words contain no '='.
  if (command == "control") return Control(name, {args.begin() + 2, args.end()});
  std::map<std::string, std::string> options;
  std::string error;
  // Options are parsed for every remaining command, so a malformed option is reported before an
  // unknown command.
  if (!ParseOptions({args.begin() + 2, args.end()}, &options, &error)) return UsageError(error);

  if (command == "create") return Create(name, options);
  // Only config among the remaining commands accepts options; create was handled above.
  const bool takesOptions = command == "config";
  if (!takesOptions && !options.empty()) return UsageError(command + " takes no options");
  // Each command opens the service with just the rights it uses, and each connects to the manager
  // with SC_MANAGER_CONNECT alone.
  if (command == "query")
    return WithService(name, SERVICE_QUERY_STATUS, SC_MANAGER_CONNECT, Query, options);
  if (command == "start")
    return WithService(name, SERVICE_START | SERVICE_QUERY_STATUS, SC_MANAGER_CONNECT, Start,
                       options);
  if (command == "stop")
    return WithService(name, SERVICE_STOP | SERVICE_QUERY_STATUS, SC_MANAGER_CONNECT, Stop,
                       options);
  if (command == "config")
    return WithService(name, SERVICE_CHANGE_CONFIG, SC_MANAGER_CONNECT, Config, options);
  if (command == "delete")
    return WithService(name, SERVICE_DELETE, SC_MANAGER_CONNECT, Delete, options);
  // Reaching here means the word matched no command, which is a usage error with status 2.
  return UsageError("unknown command '" + command + "'");
}
