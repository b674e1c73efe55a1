// Operating-system facade: threads, locks, events, semaphores, time, files,
// directories, dynamic libraries, other processes' memory, and the fixed
// paths of the installation.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include <string>

#include "TarvoExport.h"
#include "ZSystemTime.h"


typedef void* (*ZThreadFunc)(void*);

// Called first by every thread body; does nothing.
void NotifyThreadInit();

class ZHostSystem {
 public:
  // No limit for WaitEvent and WaitOnSemaphore.
  static const int kInfinite = 0xffff;

  // ---- installation paths ----
  // The path of a fixed installation path ("/etc/tarvo/...", "/var/log/...",
  // "/dev/tarvo/...", "/usr/lib/...", "/usr/sbin/...", "/etc/zserver/...").
  // Prefixed with $TARVO_ROOT when set (read once; ignored in setuid
  // processes). Never used for /proc, application paths or IPC names.
  static std::string SystemPath(const char* fixedPath);
  static const std::string& Root();

  // ---- locks ----
  static void* CreateLocalMutex();
  static int EnterLocalMutex(void* mutex);
  static void LeaveLocalMutex(void* mutex);
  static void DeleteLocalMutex(void* mutex);

  // ---- auto-reset events (process-local; names are ignored) ----
  static void* CreateSystemEvent(const char* name);
  static void PulseSystemEvent(void* event);
  // 0 signalled, 2 time limit, 1 other failure, -1 clock failure.
  static int WaitEvent(void* event, int ms);
  static int CloseSystemEvent(void* event);

  // ---- counting semaphores (process-local) ----
  static void* CreateCountSemaphore(int initial, int maximum, const char* name);
  // 0 a unit was taken, 1 time limit or failure, -1 clock failure.
  static int WaitOnSemaphore(void* sem, int ms);
  // 1 when the waiters were woken, 0 otherwise.
  static int ReleaseSemaphore(void* sem, int n);
  static void DeleteSemaphore(void* sem);

  // ---- threads ----
  // Starts fn(arg) detached with real-time FIFO scheduling at priority 1;
  // when that is refused, with the default policy. Failures are reported
  // through the report hook; a handle is returned in every case. Once fn
  // has returned (or the thread is cancelled) the thread ends with the
  // default policy.
  static void* StartThread(ZThreadFunc fn, void* arg, int unused = 0);
  // The same, joinable: the handle is given to JoinThread, which waits for
  // the thread's whole end (its exit code included) and frees the handle.
  static void* StartJoinableThread(ZThreadFunc fn, void* arg);
  static int JoinThread(void* thread);
  // Called, when set, before each start that falls back to the default
  // policy (in place of the one report).
  typedef void (*SchedFallbackHook)();
  static void SetSchedFallbackHook(SchedFallbackHook hook);
  static void* ThreadSelf();
  static void DestroyThread(void* thread);
  static int TerminateThread(void* thread);
  static int ThreadSetPriority(void* thread, int priorityClass);
  static void ThreadSetPriority(int priorityClass);
  static int ThreadGetPriority(void* thread);
  static int ThreadGetPriority();

  // Receives the facade's failure reports (stderr until a logger takes over).
  typedef void (*ReportHook)(const char* text);
  static void SetReportHook(ReportHook hook);
  static void Report(const char* format, ...) TARVO_PRINTF(1, 2);

  // ---- time ----
  static unsigned int GetTick();
  static void GetTime(ZSystemTime* out);
  // Test clocks: a tick hook maps the real tick to the tick returned by
  // GetTick, a time hook replaces the local time of GetTime. Null restores
  // the real clock.
  typedef unsigned int (*TickHook)(unsigned int realTick);
  typedef void (*TimeHook)(ZSystemTime* out);
  static void SetTestTickHook(TickHook hook);
  static void SetTestTimeHook(TimeHook hook);
  static void Delay(unsigned int ms);
  static int AddMilisecToTime(timespec* t, int ms);

  // ---- files and directories ----
  static const char* GetWorkDirectory();
  static int MakeDirectory(const char* path);
  static int RemoveFile(const char* path);
  static int FileTruncate(const char* path, int length);
  static FILE* OpenSharedFile(const char* path);
  // Reads one line of at most size-1 characters with its line feed; CR LF
  // reads as LF. With overLong given, a read that fills the buffer without
  // a line feed, not at the end of the file, is over-long: the rest of that
  // line up to its line feed is dropped and *overLong set.
  static char* ReadLine(char* buffer, int size, FILE* file, bool* overLong = nullptr);
  static void* FindFirst(const char* directory, const char* extension, char* nameOut, int* result);
  static int FindNext(void* search, const char* extension, char* nameOut);
  static int FindClose(void* search);
  static bool ExtensionCompare(const char* name, const char* extension);
  static int StriCmp(const char* a, const char* b);
  static int AtoI(const char* text);
  // Decimal text of value in at most size-1 characters; radix is not used.
  static char* ItoA(int value, char* buffer, int size, int radix = 10);
  static int GetExeName(char* buffer, int size);
  static unsigned long long GetCurrentProcId();

  // ---- dynamic libraries ----
  static void* LoadDllLibrary(const char* path, char** errorText);
  static void* GetDllProcAddress(void* library, const char* name);

  // ---- memory of another process (read-only) ----
  static void* OpenExternalProcess(unsigned long long pid);
  static int ReadExternalMemory(void* process, void* address, void* buffer, int size, unsigned long* done);
  // Nothing writes another process's memory: always 0.
  static int WriteExternalMemory(void* process, void* address, void* buffer, int size, unsigned long* done);
  static int CloseExternalProcess(void* process);

  // ---- System V semaphore sets ----
  // Opens (create false) or creates (create true, with mode) the set keyed
  // by ftok(SystemPath(keyFile), projectId) with nsems semaphores. A set
  // whose owner or creator is neither root nor the effective user is
  // refused; a missing key file means no set. Returns the set id or -1 with
  // the reason in *error and errno set: ENOENT when there is no set (or no
  // key file), EPERM for a set of another user.
  static int OpenSemaphoreSet(const char* keyFile, int projectId, int nsems, bool create,
                              int mode, std::string* error);

  // ---- server run state ----
  static bool TestRunOnce();

  // ---- the boards' owner ----
  // One process drives the boards at a time: the run-once guard is a
  // record lock on the whole of "/run/tarvo/boards.lock" (below the
  // installation root), which the kernel drops with its process. The file
  // names its holder ("<pid> <program>"); it is never removed.
  struct Holder {
    int pid = 0;       // 0 when the holder is not visible from here
    std::string name;  // its program, when known
  };
  // 1 taken (or already held by this process), 0 held by another process
  // (described in *holder), -1 not taken (the reason in *error).
  static int CreateRunOnce(Holder* holder = nullptr, std::string* error = nullptr);
  // Drops the guard this process holds, if any.
  static void ReleaseRunOnce();
  // Whether another process holds the guard (described in *holder). Never
  // asked while this process holds it through another copy of this code:
  // closing the file it opens would drop that copy's lock.
  static bool RunOnceHolder(Holder* holder);
  static std::string RunOncePath();
};
