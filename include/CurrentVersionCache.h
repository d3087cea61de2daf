// SPDX-License-Identifier: Apache-2.0
// CCurrentVersionCache: facts of the installed agent version that survive a
// restart, kept in the JSON file "<application dir>/conf/info_cache.json".
//
// It holds one fact, the do_execve symbol. The host finds the symbol out and
// hands it over with CacheDoExecveSymbol, which saves the file; the next
// process loads it when its cache object is built. The library itself never
// sets or reads the symbol.
//
// The one instance is created by CSingleton<CCurrentVersionCache>::
// NewInstance(), which every CConfig constructor calls; the host reaches it
// with CSingleton<CCurrentVersionCache>::GetInstance(). It lives until the
// process ends.
//
// The file as written: one JSON object whose only member "do_execve_symbol"
// is a string, in the styled form of Json::Value::toStyledString(), replaced
// atomically. As read: at most 10240 bytes of any JSON text jsoncpp's
// default reader accepts (comments allowed) whose root is an object; other
// members are ignored, and a missing or non-string "do_execve_symbol" reads
// as the empty text.
//
// Thread rule: GetDoExecveSymbol may run on any thread at any time, also
// while another thread runs CacheDoExecveSymbol or ReadCache. The file
// operations (CacheDoExecveSymbol, SaveCache, ReadCache) must not overlap
// one another; the host orders them.

#ifndef OVREL_CURRENT_VERSION_CACHE_H_
#define OVREL_CURRENT_VERSION_CACHE_H_

#include <json/value.h>

#include <string>

#include "OvrelExport.h"
#include "Singleton.h"
#include "zaq/Locks.h"

class OVREL_API CCurrentVersionCache : public CSingleton<CCurrentVersionCache> {
 public:
  // Registers the object (replacing any earlier registration), starts with
  // an empty symbol and loads the file with ReadCache(), ignoring its
  // result; then gives m_mutex to the library's fork() handlers. Throws
  // only std::bad_alloc.
  CCurrentVersionCache();

  // Writes nothing; withdraws the registration if it still names this
  // object, and the mutex from the fork() handlers.
  ~CCurrentVersionCache() override;

  // A copy of the symbol; empty until loaded or set. Any thread, at any time
  // (takes m_mutex for the copy only).
  std::string GetDoExecveSymbol();

  // Stores symbol (also an empty or unchanged one) and saves the file on
  // every call with SaveCache: 1 when the file now holds it, 0 when it was
  // not saved. The symbol is kept in both cases: GetDoExecveSymbol answers
  // it until it is set or loaded again. The host must not overlap it with
  // another file operation.
  int CacheDoExecveSymbol(const std::string& symbol);

  // Replaces the file atomically with the current symbol: 1 when written, 0
  // when not (the old file is left as it was). A symbol that the next read
  // would not give back byte for byte (bytes that are not valid UTF-8, which
  // jsoncpp writes as U+FFFD, or a file above the 10240-byte read limit) is
  // not written, with one level-2 line saying why; a failed write logs
  // nothing. The host must not overlap it with another file operation.
  // The write obeys the file-size rule of Config.h (SIGXFSZ).
  int SaveCache();

  // Loads the symbol from the file: 1 when the file held a JSON object (the
  // symbol then takes its string member "do_execve_symbol", or the empty
  // text). 0 with the symbol unchanged when there is no file (logged at
  // level 4, "there is no cache"), or when it is empty, unreadable, larger
  // than 10240 bytes, not JSON (nesting beyond the parser's depth limit
  // included) or not an object. The host must not overlap it with another
  // file operation.
  int ReadCache();

 private:
  // Guards m_strDoExecveSymbol only; held for a copy, never during file
  // access. The library's fork() handlers claim it before every fork and
  // release it in parent and child.
  zaq::CMutexUtil m_mutex;
  std::string m_strDoExecveSymbol ZAQ_GUARDED_BY(m_mutex);
};

// The text of value's member name when value is an object with that member
// and the member is a string; otherwise (no such member, a member of another
// type, a value that is not an object) the empty text. Any thread.
OVREL_API std::string GetJsonString(const Json::Value& value, const std::string& name);

// The cache file's path, "<application dir>/conf/info_cache.json", built
// afresh on every call. Any thread.
OVREL_API std::string GetCurrentVersionCachePath();

// The holder's members are instantiated once, in the library, and used
// from there, so the library exports the same symbols whatever the
// optimiser inlines.
extern template class CSingleton<CCurrentVersionCache>;

#endif  // OVREL_CURRENT_VERSION_CACHE_H_
