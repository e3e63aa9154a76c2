#include "platform/sessions.h"

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "platform/command_line.h"
#include "platform/file_system.h"
#include "platform/root.h"

namespace corvane::platform {
namespace {

constexpr const char* kConsoleSessionFile = "/run/corvane/console-session";
constexpr const char* kRootConsoleSessionId = "console";
constexpr const char* kMachineEnvironmentFile = "/etc/environment";
// systemd's default search path, which user sessions start with too.
constexpr const char* kDefaultPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
// adm is no administrator group: on Debian its members only read the logs.
constexpr const char* kAdministratorGroups[] = {"sudo", "wheel"};

// Strings that sd-login hands over are ours to free.
struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};
using CString = std::unique_ptr<char, FreeDeleter>;

std::string Trim(const std::string& text) {
  const auto begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return {};
  const auto end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

// Looks up a user database entry with a buffer grown until it fits.
template <typename Lookup>
std::optional<UserToken> TokenFromPasswd(Lookup lookup) {
  std::vector<char> buffer(4096);
  passwd entry{};
  passwd* found = nullptr;
  int err;
  while ((err = lookup(&entry, buffer.data(), buffer.size(), &found)) == ERANGE)
    buffer.resize(buffer.size() * 2);
  if (err != 0 || found == nullptr) return std::nullopt;
  UserToken token;
  token.userName = entry.pw_name;
  token.homeDirectory = entry.pw_dir;
  token.shell = entry.pw_shell;
  token.credentials.uid = entry.pw_uid;
  token.credentials.gid = entry.pw_gid;
  std::vector<gid_t> groups(16);
  int count = static_cast<int>(groups.size());
  while (::getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) < 0) {
    groups.resize(std::max<size_t>(static_cast<size_t>(count), groups.size() * 2));
    count = static_cast<int>(groups.size());
  }
  groups.resize(static_cast<size_t>(count));
  token.credentials.groups = std::move(groups);
  return token;
}

std::optional<UserToken> TokenForUid(uid_t uid) {
  return TokenFromPasswd([uid](passwd* entry, char* buffer, size_t size, passwd** found) {
    return ::getpwuid_r(uid, entry, buffer, size, found);
  });
}

std::optional<UserToken> TokenForName(const std::string& name) {
  return TokenFromPasswd([&name](passwd* entry, char* buffer, size_t size, passwd** found) {
    return ::getpwnam_r(name.c_str(), entry, buffer, size, found);
  });
}

std::optional<gid_t> GroupId(const char* name) {
  std::vector<char> buffer(4096);
  group entry{};
  group* found = nullptr;
  int err;
  while ((err = ::getgrnam_r(name, &entry, buffer.data(), buffer.size(), &found)) == ERANGE)
    buffer.resize(buffer.size() * 2);
  if (err != 0 || found == nullptr) return std::nullopt;
  return entry.gr_gid;
}

// False without a root given for tests and demos, or when the root holds no console-session file;
// otherwise the session the file names, if any.
bool ReadRootConsoleSession(std::optional<ConsoleSession>* session) {
  if (Root().empty()) return false;
  const auto text = ReadFile(RootPath(kConsoleSessionFile));
  if (!text) return false;
  const std::string userName = Trim(*text);
  session->reset();
  if (userName.empty()) return true;
  session->emplace(ConsoleSession{kRootConsoleSessionId, std::nullopt});
  if (const auto token = TokenForName(userName)) (*session)->userId = token->credentials.uid;
  return true;
}

bool IsSocket(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// The display variables of `uid`'s session; `logindSession` is empty for a session the root names.
std::map<std::string, std::string> SessionVariables(uid_t uid, const std::string& logindSession) {
  std::map<std::string, std::string> variables;
  const std::string runtime = RootPath("/run/user/" + std::to_string(uid));
  if (PathIsDirectory(runtime)) {
    variables["XDG_RUNTIME_DIR"] = runtime;
    if (IsSocket(runtime + "/bus"))
      variables["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + runtime + "/bus";
    if (IsSocket(runtime + "/wayland-0")) variables["WAYLAND_DISPLAY"] = "wayland-0";
  }
  char* rawDisplay = nullptr;
  if (!logindSession.empty() && ::sd_session_get_display(logindSession.c_str(), &rawDisplay) >= 0 &&
      rawDisplay != nullptr) {
    const CString display(rawDisplay);
    if (*display) variables["DISPLAY"] = display.get();
  }
  return variables;
}

std::optional<ConsoleSession> LogindConsoleSession() {
  char* rawSession = nullptr;
  uid_t uid = 0;
  if (::sd_seat_get_active("seat0", &rawSession, &uid) < 0 || rawSession == nullptr)
    return std::nullopt;
  const CString session(rawSession);
  ConsoleSession result{session.get(), std::nullopt};
  // A greeter or lock-screen session has a system user of its own, not a signed-in user.
  char* rawClass = nullptr;
  if (::sd_session_get_class(session.get(), &rawClass) >= 0) {
    const CString sessionClass(rawClass);
    if (std::string(sessionClass.get()) == "user") result.userId = uid;
  }
  return result;
}

bool IsEnvironmentName(const std::string& name) {
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  });
}

// The machine's variables: "NAME=value" lines, '#' comments, values optionally quoted.
void ReadMachineEnvironment(std::map<std::string, std::string>* variables) {
  std::istringstream file(ReadFile(RootPath(kMachineEnvironmentFile)).value_or(""));
  for (std::string line; std::getline(file, line);) {
    line = Trim(line);
    const auto equals = line.find('=');
    if (line.empty() || line[0] == '#' || equals == std::string::npos) continue;
    const std::string name = line.substr(0, equals);
    std::string value = line.substr(equals + 1);
    if (!IsEnvironmentName(name)) continue;
    if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
      value = value.substr(1, value.size() - 2);
    (*variables)[name] = value;
  }
}

std::set<gid_t> GroupSet(gid_t gid, const std::vector<gid_t>& groups) {
  std::set<gid_t> all(groups.begin(), groups.end());
  all.insert(gid);
  return all;
}

bool IsCallersIdentity(const Credentials& credentials) {
  if (credentials.uid != ::geteuid() || credentials.gid != ::getegid()) return false;
  const int count = ::getgroups(0, nullptr);
  if (count < 0) return false;
  std::vector<gid_t> own(static_cast<size_t>(count));
  if (::getgroups(count, own.data()) != count) return false;
  return GroupSet(::getegid(), own) == GroupSet(credentials.gid, credentials.groups);
}

std::string FileNameOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The target of a /proc link; a replaced or removed file still names the program it was.
std::optional<std::string> ReadProcLink(const std::string& link) {
  std::vector<char> buffer(4096);
  const ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
  if (length <= 0 || static_cast<size_t>(length) == buffer.size()) return std::nullopt;
  std::string target(buffer.data(), static_cast<size_t>(length));
  constexpr std::string_view kDeleted = " (deleted)";
  if (target.ends_with(kDeleted)) target.resize(target.size() - kDeleted.size());
  return target;
}

// The image name of a process: its executable's file name, else its argv[0]'s (the executable
// link of another user's process may be unreadable; comm is cut at 15 characters).
std::string ImageNameOf(const std::string& procFolder, const std::vector<std::string>& args) {
  if (const auto exe = ReadProcLink(procFolder + "/exe")) return FileNameOf(*exe);
  return args.empty() ? std::string() : FileNameOf(args[0]);
}

std::vector<std::string> CommandLineOf(const std::string& procFolder) {
  std::ifstream cmdline(procFolder + "/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string arg; std::getline(cmdline, arg, '\0');) args.push_back(arg);
  return args;
}

// True when the process runs the script `imageName`: for a "#!" program the executable and
// argv[0] name the interpreter, and the kernel passes "<interpreter> [<argument>] <script>".
// The script must name that interpreter (and argument), so a program that merely has the script's
// path among its arguments (an editor, a viewer) never counts.
bool RunsScript(const std::string& procFolder, const std::vector<std::string>& args,
                const std::string& imageName) {
  for (size_t index = 1; index <= 2 && index < args.size(); ++index) {
    const std::string& script = args[index];
    if (FileNameOf(script) != imageName) continue;
    const std::string path = script.starts_with("/") ? script : procFolder + "/cwd/" + script;
    // The kernel reads no more than this of a "#!" line.
    constexpr size_t kInterpreterLineLimit = 256;
    const auto head = ReadFileStart(path, kInterpreterLineLimit);
    if (!head || !head->starts_with("#!")) continue;
    std::string line = head->substr(2, head->find('\n') - 2);
    line = Trim(line);
    const auto blank = line.find_first_of(" \t");
    const std::string interpreter = line.substr(0, blank);
    const std::string argument = blank == std::string::npos ? "" : Trim(line.substr(blank));
    const size_t expectedIndex = argument.empty() ? 1 : 2;
    if (index == expectedIndex && args[0] == interpreter &&
        (argument.empty() || args[1] == argument))
      return true;
  }
  return false;
}

bool IsProcessId(const char* name) {
  return *name != '\0' && std::all_of(name, name + std::strlen(name), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c));
  });
}

}  // namespace

std::optional<ConsoleSession> GetActiveConsoleSession() {
  std::optional<ConsoleSession> session;
  if (ReadRootConsoleSession(&session)) return session;
  return LogindConsoleSession();
}

bool QueryUserToken(const ConsoleSession& session, UserToken* token) {
  if (!session.userId) return false;
  auto found = TokenForUid(*session.userId);
  if (!found) return false;
  found->sessionVariables = SessionVariables(
      *session.userId, session.id == kRootConsoleSessionId ? std::string() : session.id);
  *token = std::move(*found);
  return true;
}

bool QueryShellToken(UserToken* token) {
  char* rawSession = nullptr;
  if (::sd_pid_get_session(0, &rawSession) < 0 || rawSession == nullptr) return false;
  const CString session(rawSession);
  char* rawType = nullptr;
  if (::sd_session_get_type(session.get(), &rawType) < 0 || rawType == nullptr) return false;
  const std::string type = CString(rawType).get();
  if (type != "x11" && type != "wayland" && type != "mir") return false;
  uid_t uid = 0;
  if (::sd_session_get_uid(session.get(), &uid) < 0) return false;
  auto found = TokenForUid(uid);
  if (!found) return false;
  found->sessionVariables = SessionVariables(uid, session.get());
  *token = std::move(*found);
  return true;
}

std::vector<gid_t> AdministratorGroupIds() {
  std::vector<gid_t> ids;
  for (const char* name : kAdministratorGroups)
    if (const auto id = GroupId(name)) ids.push_back(*id);
  return ids;
}

bool IsAdministrator(const Credentials& credentials,
                     const std::vector<gid_t>& administratorGroups) {
  if (credentials.uid == 0) return true;
  const auto member = GroupSet(credentials.gid, credentials.groups);
  return std::any_of(administratorGroups.begin(), administratorGroups.end(),
                     [&member](gid_t id) { return member.count(id) != 0; });
}

bool GetLinkedToken(const UserToken& token, UserToken* linked) {
  if (!IsAdministrator(token.credentials, AdministratorGroupIds())) return false;
  // Root's own profile: programs run as root must not load code from the user's home.
  UserToken root = TokenForUid(0).value_or(UserToken{"root", "/root", "/bin/sh", {}, {}});
  root.credentials = Credentials{0, 0, {0}};
  root.sessionVariables = token.sessionVariables;
  *linked = std::move(root);
  return true;
}

std::vector<std::string> CreateEnvironmentBlock(const UserToken& token) {
  std::map<std::string, std::string> variables{{"PATH", kDefaultPath}};
  ReadMachineEnvironment(&variables);
  variables["HOME"] = token.homeDirectory;
  variables["USER"] = token.userName;
  variables["LOGNAME"] = token.userName;
  variables["SHELL"] = token.shell;
  for (const auto& [name, value] : token.sessionVariables) variables[name] = value;
  if (!Root().empty()) variables["CORVANE_ROOT"] = Root();
  std::vector<std::string> block;
  for (const auto& [name, value] : variables) block.push_back(name + "=" + value);
  return block;
}

std::string SystemFolder() { return RootPath("/usr/lib/corvane/system32"); }

DWORD CreateProcessAsUser(const UserToken& token, const std::string& commandLine,
                          const std::vector<std::string>& environment, bool detach, pid_t* pid) {
  LaunchOptions options;
  options.argv = SplitCommandLine(commandLine);
  options.searchFolders = {SystemFolder()};
  options.environment = environment;
  // Changing to one's own identity needs no privilege; a caller that is not root could not.
  if (!IsCallersIdentity(token.credentials)) options.credentials = token.credentials;
  options.detach = detach;
  return LaunchProcess(options, pid);
}

// True when the process belongs to this machine: always on a real one; on a machine root, when
// its environment names that root (every process the stand-in machine starts carries it).
bool RunsOnThisMachine(const std::string& procFolder) {
  if (Root().empty()) return true;
  const std::string mine = "CORVANE_ROOT=" + Root();
  std::ifstream environ(procFolder + "/environ", std::ios::binary);
  for (std::string variable; std::getline(environ, variable, '\0');) {
    if (variable == mine) return true;
  }
  return false;
}

std::vector<pid_t> FindProcessesByImageName(const std::string& imageName) {
  std::vector<pid_t> found;
  if (imageName.empty()) return found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (const dirent* entry = ::readdir(proc)) {
    if (!IsProcessId(entry->d_name)) continue;
    const std::string folder = std::string("/proc/") + entry->d_name;
    const auto args = CommandLineOf(folder);
    if ((ImageNameOf(folder, args) == imageName || RunsScript(folder, args, imageName)) &&
        RunsOnThisMachine(folder))
      found.push_back(static_cast<pid_t>(std::atol(entry->d_name)));
  }
  ::closedir(proc);
  return found;
}

std::string GetModuleFileName() { return ReadProcLink("/proc/self/exe").value_or(""); }

}  // namespace corvane::platform
