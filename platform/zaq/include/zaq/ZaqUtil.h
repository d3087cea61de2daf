// libzaqUtil: the platform interface that libovrelConfig builds on.
//
// Files, paths, strings, Base64, AES-256-GCM and random bytes, logging, locks
// and a pause. Every operating-system call of the configuration library goes
// through here; errno never leaves this library, it becomes a result.
//
// Unless an operation says otherwise it may be called from any thread, takes
// no lock of its own and throws nothing but std::bad_alloc.

#ifndef ZAQ_ZAQ_UTIL_H_
#define ZAQ_ZAQ_UTIL_H_

#include <pthread.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Singleton.h"

#define ZAQ_API __attribute__((visibility("default")))

namespace zaq {

// ---------------------------------------------------------------------------
// Files and directories

class ZAQ_API CFileUtil {
 public:
  // True when path names a regular file; symbolic links are followed.
  static bool IsFile(const std::string& path);

  // Reads the whole regular file at path into out. False, with out
  // untouched, when path is not a regular file (directories, FIFOs and
  // devices are refused without blocking), cannot be read, or holds more
  // than limit bytes (never truncated).
  static bool ReadFullFile(const std::string& path, std::string& out,
                           size_t limit);

  // The same read, answering the content; empty when nothing was read.
  static std::string ReadFullFile(const std::string& path, size_t limit);

  // Reads the regular file at path (rules of ReadFullFile) and replaces out
  // with its lines, split on "\n" without the "\n"; a last line without "\n"
  // counts, an empty file gives an empty list. False, out untouched, when
  // the read fails.
  static bool ReadFileLineToList(const std::string& path,
                                 std::vector<std::string>& out, size_t limit);

  // Reads a file that holds a secret: accepted only when path is a regular
  // file and not a symbolic link, owned by the effective user or by root,
  // with no group or other permission bits, and at most limit bytes. True
  // with the content in out; false with out untouched and, when problem is
  // not null, a short description of what is wrong (never the content).
  static bool ReadOwnerOnlyFile(const std::string& path, std::string& out,
                                size_t limit, std::string* problem);

  // Writes text to path.
  // append false: replaces the file atomically. The text goes to a new
  // temporary file in the same directory (created exclusively, mode 0644),
  // is synced, and is renamed over path; a symbolic link at path is replaced,
  // never followed; the directory is synced. A crash at any moment leaves
  // the old or the new content. On failure the temporary file is removed
  // and path is unchanged.
  // append true: appends text to the file, creating it with mode 0644; a
  // symbolic link at path is refused.
  // True only when every byte is written and synced.
  static bool WriteNewFile(const std::string& path, const std::string& text,
                           bool append);

  // Writes a file that holds a secret, owned by the effective user with
  // mode 0600 whatever the umask. The text goes to a new temporary file in
  // the same directory, created exclusively with no group or other bits (so
  // it is never readable by others, not even for an instant) and never
  // through a symbolic link; it is synced and then put at path:
  // replace false: linked in only when nothing is at path; an existing
  // entry, a dangling symbolic link included, is never overwritten and the
  // call answers false. Of concurrent writers exactly one succeeds.
  // replace true: renamed over whatever is at path; a symbolic link there is
  // replaced, never followed.
  // The directory is synced. True only when path holds exactly text and
  // every step, the directory sync included, succeeded. On failure the
  // temporary file is removed and path is unchanged, unless only the final
  // directory sync failed (path then holds text, which a crash may undo).
  // The caller wipes text after use.
  static bool WriteOwnerOnlyFile(const std::string& path,
                                 const std::string& text, bool replace);
};

class ZAQ_API CDirUtil {
 public:
  // True when path names a directory; symbolic links are followed.
  static bool IsDir(const std::string& path);
};

// ---------------------------------------------------------------------------
// The application and its paths

class ZAQ_API CToolUtil {
 public:
  // The directory of the running executable (from /proc/self/exe), without
  // a trailing "/"; empty when it cannot be found. When an override is set
  // (SetApplicationDirPath), the override.
  static std::string GetApplicationDirPath();

  // Replaces the answer of GetApplicationDirPath for this process, so that
  // tests and embedders can point the library at another install tree. An
  // empty dir removes the override. Any thread; callers of the library that
  // run meanwhile see the old or the new directory.
  static void SetApplicationDirPath(const std::string& dir);

  // The absolute form of path: a relative path is taken from the current
  // directory; "." steps, ".." steps and repeated or trailing "/" are
  // resolved lexically (links are not followed). Empty when path is empty or
  // the current directory is unknown.
  static std::string GetAbsolutePath(const std::string& path);
};

// The global configuration directory of the agent. The host constructs one;
// the library finds it through CSingleton<COvrelPathInfo>::GetInstance().
class ZAQ_API COvrelPathInfo : public CSingleton<COvrelPathInfo> {
 public:
  // globalCfgPath is kept without trailing "/" (a lone "/" stays).
  explicit COvrelPathInfo(std::string globalCfgPath);
  ~COvrelPathInfo() override;

  // The directory, without a trailing "/". Any thread.
  std::string GetGlobalCfgPath() const;

 private:
  const std::string m_strGlobalCfgPath;
};

// ---------------------------------------------------------------------------
// Strings

class ZAQ_API CStringUtil {
 public:
  // Parses text as a whole: optional ASCII white space, an optional sign,
  // one or more digits of base (2 to 36, no prefix), optional ASCII white
  // space. The value when valid; 0 otherwise, also when the value leaves
  // signed 64 bits. Sets *ok (true when valid) unless ok is null.
  static int64_t StringToInt(const std::string& text, bool* ok, int base);

  // True when a equals b; ignoreCase compares ASCII letters without case.
  static bool stringEqual(const std::string& a, const std::string& b,
                          bool ignoreCase);

  // The pieces of text between occurrences of sep, in order. With
  // skipEmpty false empty pieces are kept ("a##" gives "a" and ""); an empty
  // text gives one empty piece; an empty sep gives text whole.
  static std::vector<std::string> stringSplit(const std::string& text,
                                              const std::string& sep,
                                              bool skipEmpty);

  // text without ASCII white space (space, \t, \n, \v, \f, \r) at both ends.
  static std::string stringTrimmed(const std::string& text);
};

// ---------------------------------------------------------------------------
// Encoding and encryption

class ZAQ_API CAlgorithmUtil {
 public:
  // Standard Base64 with padding; line breaks are ignored. Empty bytes for
  // invalid input.
  static std::string fromBase64(const std::string& text);
  static std::string toBase64(const std::string& bytes);

  // AES-256-GCM. keyText is the 32-byte cipher key as it stands. The sealed
  // form is a 12-byte random nonce, the ciphertext, then the 16-byte tag.
  // Encrypt: true with the sealed form in out. Decrypt: true with the
  // plaintext in out; false with out untouched on a key that is not 32
  // bytes, data too short, a wrong key, or any change to the sealed bytes.
  // Keys and plaintext temporaries are wiped; nothing is logged.
  static bool xxAesEncrypt(const std::string& keyText,
                           const std::string& plain, std::string& out);
  static bool xxAesDecrypt(const std::string& keyText,
                           const std::string& data, std::string& out);

  // Overwrites the bytes of text with zeros in a way the compiler keeps.
  static void Wipe(std::string& text);

  // Replaces out with count bytes from a cryptographic random source
  // (OpenSSL's generator, seeded by the kernel); fit for keys and nonces.
  // True on success (count 0 gives an empty out); false with out untouched
  // when the source fails. The caller wipes out after use when it is a
  // secret.
  static bool RandomBytes(size_t count, std::string& out);
};

// ---------------------------------------------------------------------------
// Logging

enum ZaqLogLevel : int {
  ZAQ_LOG_FATAL = 1,
  ZAQ_LOG_ERROR = 2,    // failures
  ZAQ_LOG_WARNING = 3,  // rejected values
  ZAQ_LOG_INFO = 4,     // information
  ZAQ_LOG_DEBUG = 5,
};

// One message as a sink receives it. text is the formatted message with
// nothing added; file and line are the caller's ("" and 0 for
// WriteLogMessage).
struct LogRecord {
  ZaqLogLevel level;
  std::string file;
  int line;
  std::string text;
};

using LogSink = std::function<void(const LogRecord&)>;

// The process-wide logger. The default sink writes one line per message to
// stderr (UTC time, level, file:line, text) with control characters escaped,
// so that one message is always one line.
class ZAQ_API CLogMessage {
 public:
  // The logger; built on first use, destroyed at exit or unload. Any thread.
  // Hidden, so that each module compiles its own copy and the function-local
  // static stays inside it (no zaq symbol leaks into a user's exports).
  __attribute__((visibility("hidden"))) static CLogMessage* GetInstance() {
    static CLogMessage instance;
    return &instance;
  }

  // Formats and writes one message. Dropped before any formatting when
  // level is above the current maximum. Any thread; the logger takes no
  // lock of its own, and builds the message in a record that the thread
  // reuses (a message logged from inside a sink gets a record of its own).
  void log(ZaqLogLevel level, const char* file, int line, const char* format,
           ...) __attribute__((format(printf, 5, 6)));

  // Writes text as one message. Any thread.
  void WriteLogMessage(const std::string& text, ZaqLogLevel level);

  // Sends every later message to sink; an empty sink restores the default.
  // Any thread; a message being written meanwhile goes to the old or the
  // new sink. A sink must not call SetSink itself. A replaced sink is never
  // destroyed (a message on another thread may still be running it), so
  // each call with a non-empty sink keeps one more sink for the life of the
  // process: install a sink once, not per message or per task.
  static void SetSink(LogSink sink);

  // Messages with a level above maxLevel are dropped. Default 4. Any thread.
  static void SetLevel(int maxLevel);

  // The current maximum level (see SetLevel). Any thread.
  static int GetLevel();

 private:
  CLogMessage() = default;
};

// ---------------------------------------------------------------------------
// Locks and scoped guards. The locks are neither copyable nor movable.
// Taking and releasing are inline (one pthread call each, no call into this
// library); a failed lock call ends the process through
// AbortOnFailedLockCall.

// Ends the process with abort(). A lock call fails only on misuse (deadlock
// detected, not the owner) or on a corrupted lock; going on would break the
// guarantee the lock gives.
[[noreturn]] ZAQ_API void AbortOnFailedLockCall();

// Passes rc, the result of a pthread lock call, or ends the process on a
// failure.
inline void CheckLockCall(int rc) {
  if (__builtin_expect(rc != 0, 0)) AbortOnFailedLockCall();
}

// A plain, non-recursive mutex.
class ZAQ_API CMutexUtil {
 public:
  CMutexUtil();
  ~CMutexUtil();
  CMutexUtil(const CMutexUtil&) = delete;
  CMutexUtil& operator=(const CMutexUtil&) = delete;

  void Lock() { CheckLockCall(pthread_mutex_lock(&m_mutex)); }
  void Unlock() { CheckLockCall(pthread_mutex_unlock(&m_mutex)); }

 private:
  pthread_mutex_t m_mutex;
};

// Locks the mutex when built, unlocks it when destroyed.
class ZAQ_API CMutexLockUtil {
 public:
  explicit CMutexLockUtil(CMutexUtil* mutex) : m_pMutex(mutex) { m_pMutex->Lock(); }
  ~CMutexLockUtil() { m_pMutex->Unlock(); }
  CMutexLockUtil(const CMutexLockUtil&) = delete;
  CMutexLockUtil& operator=(const CMutexLockUtil&) = delete;

 private:
  CMutexUtil* const m_pMutex;
};

// A read-write lock that prefers writers: once a writer waits, new readers
// wait behind it, so a constant stream of readers cannot starve writers.
// A thread must not take the shared side twice (a waiting writer would then
// block it behind itself).
class ZAQ_API CReadWriteLockUtil {
 public:
  CReadWriteLockUtil();
  ~CReadWriteLockUtil();
  CReadWriteLockUtil(const CReadWriteLockUtil&) = delete;
  CReadWriteLockUtil& operator=(const CReadWriteLockUtil&) = delete;

  void ReadLock() { CheckLockCall(pthread_rwlock_rdlock(&m_rwlock)); }
  void WriteLock() { CheckLockCall(pthread_rwlock_wrlock(&m_rwlock)); }
  void Unlock() { CheckLockCall(pthread_rwlock_unlock(&m_rwlock)); }

 private:
  pthread_rwlock_t m_rwlock;
};

// Takes the shared side when built, releases it when destroyed.
class ZAQ_API CReadLockUtil {
 public:
  explicit CReadLockUtil(CReadWriteLockUtil* lock) : m_pLock(lock) { m_pLock->ReadLock(); }
  ~CReadLockUtil() { m_pLock->Unlock(); }
  CReadLockUtil(const CReadLockUtil&) = delete;
  CReadLockUtil& operator=(const CReadLockUtil&) = delete;

 private:
  CReadWriteLockUtil* const m_pLock;
};

// Takes the exclusive side when built, releases it when destroyed.
class ZAQ_API CWriteLockUtil {
 public:
  explicit CWriteLockUtil(CReadWriteLockUtil* lock) : m_pLock(lock) { m_pLock->WriteLock(); }
  ~CWriteLockUtil() { m_pLock->Unlock(); }
  CWriteLockUtil(const CWriteLockUtil&) = delete;
  CWriteLockUtil& operator=(const CWriteLockUtil&) = delete;

 private:
  CReadWriteLockUtil* const m_pLock;
};

// ---------------------------------------------------------------------------
// Processor use

class ZAQ_API CSleepUtil {
 public:
  // Pauses the calling thread for about a millisecond to yield the
  // processor.
  static void SleepToLimitCpu();
};

}  // namespace zaq

#endif  // ZAQ_ZAQ_UTIL_H_
