// Terminal sessions, user tokens and starting programs in a user's session.
//
// The console session is logind's active session on seat0. A root given for tests and demos
// (CORVANE_ROOT set) may name the console user in $CORVANE_ROOT/run/corvane/console-session,
// which then wins: an empty file means nobody is at the console, a user name means that user's
// session; a name the user database does not know gives a session without a user, as at a login
// screen. Without such a root the file is never read, so a leftover cannot pin the console user
// of a real machine.
//
// A user's token is the user's uid, primary gid and supplementary groups. Only an administrator
// (uid 0, or a member of sudo or wheel; adm only reads logs) has a linked (full) token: root's
// identity and root's own profile, carrying only the display variables of the user's session so
// that its windows still reach that desktop. Root never gets the user's HOME.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/process.h"

namespace corvane::platform {

struct ConsoleSession {
  std::string id;
  // Unset while nobody is signed in at the console (a greeter or an unknown user).
  std::optional<uid_t> userId;
};

struct UserToken {
  // The profile: whose environment a process started with this token gets.
  std::string userName;
  std::string homeDirectory;
  std::string shell;
  // The identity a process started with this token runs as.
  Credentials credentials;
  // The display variables of the session the token belongs to (DISPLAY, WAYLAND_DISPLAY,
  // XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS; those the session has), "NAME" to value.
  std::map<std::string, std::string> sessionVariables = {};
};

// The session at the physical console; nullopt when there is none.
std::optional<ConsoleSession> GetActiveConsoleSession();

// The token of the user signed in at `session`; false when nobody is or the user is unknown.
bool QueryUserToken(const ConsoleSession& session, UserToken* token);

// The token of the desktop shell of the caller's own session: the user of the graphical logind
// session (x11, wayland or mir) the calling process belongs to. False for a process outside
// such a session, which is where services run.
bool QueryShellToken(UserToken* token);

// The group ids that make their members administrators (sudo and wheel, as far as they exist).
std::vector<gid_t> AdministratorGroupIds();

// True for uid 0 and for a member (primary or supplementary) of one of `administratorGroups`.
bool IsAdministrator(const Credentials& credentials, const std::vector<gid_t>& administratorGroups);

// The full token behind an administrator's token: root's identity and profile (name, home and
// shell from the user database), with the session variables of `token`. False for a user who is
// not an administrator.
bool GetLinkedToken(const UserToken& token, UserToken* linked);

// The environment of a new process of the token's user, not inherited from the caller: the
// machine's variables from $CORVANE_ROOT/etc/environment over a default PATH, then HOME, USER,
// LOGNAME, SHELL of the profile, the token's session variables (XDG_RUNTIME_DIR when the session
// user's runtime folder $CORVANE_ROOT/run/user/<uid> exists, ...), and CORVANE_ROOT when set, so
// that the program works on the same (stand-in) machine.
std::vector<std::string> CreateEnvironmentBlock(const UserToken& token);

// The system folder, where a bare program name in a command line is looked up first.
std::string SystemFolder();

// Starts `commandLine` (split by the Windows rules, run without a shell; a bare program name is
// looked up in the system folder, then in PATH) as the token's identity with `environment`. The
// identity is only changed when it differs from the caller's. A detached process is not awaited
// and never left as a zombie. Returns 0 and the process id, or the Win32 error of the launch.
DWORD CreateProcessAsUser(const UserToken& token, const std::string& commandLine,
                          const std::vector<std::string>& environment, bool detach, pid_t* pid);

// The ids of every process whose image name is exactly `imageName` (case-sensitive): the file
// name of its executable, or, where that cannot be read, of its argv[0]; for a "#!" script, which
// runs as its interpreter, the file name of the script the interpreter was started with. On a
// machine root only the processes of that machine count: those whose environment names the root.
std::vector<pid_t> FindProcessesByImageName(const std::string& imageName);

// The full path of the running program's executable; empty when it cannot be found.
std::string GetModuleFileName();

}  // namespace corvane::platform
