/*
 * Decides whether a connected user may use the server and which files that user may name. Group
 * checks go through the system's user and group databases. File checks first resolve the path,
 * then fork a child that takes on the user's identity and asks the kernel, so the parent keeps its
 * own rights. A lookup or system call that fails counts as a refusal.
 */
#include "ZPeer.h"

#include <errno.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "ZFarEnd.h"

namespace {

// The password entry of uid; false when it has none.
bool UserEntry(uid_t uid, std::string* name, gid_t* gid) {
  std::vector<char> buffer(16384);
  passwd entry;
  passwd* found = nullptr;
  // The buffer doubles from 16384 bytes while the entry does not fit, with a last try at 1 MiB.
  // The strings of the entry live in it, so they are copied out before returning.
  while (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20))
    buffer.resize(buffer.size() * 2);
  if (!found) return false;
  *name = found->pw_name;
  *gid = found->pw_gid;
  return true;
}

std::string Resolved(const char* path) {
  char out[PATH_MAX];
  return realpath(path, out) ? std::string(out) : std::string();
}

// The group entry of group in buffer; null when it has none.
::group* GroupEntry(gid_t group, ::group* entry, std::vector<char>& buffer) {
  ::group* found = nullptr;
  while (getgrgid_r(group, entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20))
    buffer.resize(buffer.size() * 2);
  return found;
}

}  // namespace

bool ZPeerUser(int descriptor, uid_t* uid) { return ZFarEndUser(descriptor, uid) == ZFarEnd::kOwned; }

bool ZPeerAllowed(uid_t uid, gid_t group) {
  if (uid == 0 || uid == geteuid()) return true;
  if (group == static_cast<gid_t>(-1)) return false;
  std::string name;
  gid_t primary;
  if (!UserEntry(uid, &name, &primary)) return false;
  // Tested apart from the member list, which commonly leaves out users who have the group as their
  // primary one.
  if (primary == group) return true;
  std::vector<char> buffer(16384);
  ::group entry;
  const ::group* found = GroupEntry(group, &entry, buffer);
  if (!found) return false;
  for (char** member = found->gr_mem; *member; ++member)
    if (name == *member) return true;
  return false;
}

std::string ZGroupName(gid_t group) {
  if (group == static_cast<gid_t>(-1)) return std::string();
  std::vector<char> buffer(16384);
  ::group entry;
  const ::group* found = GroupEntry(group, &entry, buffer);
  return found && found->gr_name ? std::string(found->gr_name) : std::string();
}

bool ZPathAllowed(uid_t uid, const char* path, bool create, std::string* canonical) {
  if (!path || !path[0]) return false;
  std::string resolved, folder;
  struct stat st;
  // An existing name is resolved even for create. A dangling symbolic link also passes lstat, then
  // fails to resolve and is refused.
  if (!create || lstat(path, &st) == 0) {
    resolved = Resolved(path);
  } else {
    // A file still to be created: its folder must exist.
    std::string text = path;
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    const size_t slash = text.rfind('/');
    const std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
    // "new.wav" gives the folder ".", "/new.wav" gives "/", and "/var/log/new.wav" gives
    // "/var/log".
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : text.substr(0, slash);
    if (name.empty() || name == "." || name == ".." || text.back() == '/') return false;
    folder = Resolved(parent.c_str());
    if (!folder.empty()) resolved = (folder == "/" ? "" : folder) + "/" + name;
  }
  if (resolved.empty()) return false;

  std::string user;
  gid_t gid;
  if (!UserEntry(uid, &user, &gid)) return false;
  std::vector<gid_t> groups(64);
  int count = static_cast<int>(groups.size());
  while (getgrouplist(user.c_str(), gid, groups.data(), &count) < 0) groups.resize(static_cast<size_t>(count) + 16);

  const pid_t child = fork();
  if (child < 0) return false;
  // The user id changes last, since giving it up first would take away the right to set the
  // groups. The real ids must change too, because access() tests those and not the effective ones.
  if (child == 0) {
    // Only system calls here: the parent is multithreaded.
    if (syscall(SYS_setgroups, static_cast<size_t>(count), groups.data()) != 0 ||
        syscall(SYS_setresgid, gid, gid, gid) != 0 || syscall(SYS_setresuid, uid, uid, uid) != 0)
      _exit(2);
    bool ok;
    if (!create)
      ok = access(resolved.c_str(), R_OK) == 0;
    else if (folder.empty())
      ok = access(resolved.c_str(), W_OK) == 0;
    else
      ok = access(folder.c_str(), W_OK | X_OK) == 0;
    // 0 means allowed, 1 denied, and 2 above that the identity could not be taken on; the parent
    // accepts only 0.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0)
    if (errno != EINTR) return false;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  *canonical = resolved;
  return true;
}
