/*
 * Loads bracketed translation lines into a map and answers lookups from it. GenerateList passes
 * each line to ParseLine, which calls ScanField once for the key and once for the text after the
 * language marker. GetTranslationOf tries the whole text first and turns to ByLines for texts with
 * line feeds. ByLines keeps what it composes, so the pointer it returns outlives the call; Clear
 * empties both maps and ends the life of the pointers handed out.
 */
#include "ZTranslateList.h"

#include <stdio.h>
#include <string.h>

#include "ZHostSystem.h"

ZTranslateList::ZTranslateList() {}

ZTranslateList::~ZTranslateList() {}

const char* ZTranslateList::ScanField(const char* text, char* out, unsigned int size) {
  if (!text || text[0] != '[') return nullptr;
  const char* p = text + 1;
  unsigned int n = 0;
  // Only the pair "/]" ends a field, so a lone '/' or ']' stays in the text: "[a/b]c/]" gives
  // "a/b]c".
  while (*p && !(p[0] == '/' && p[1] == ']')) {
    // The scan goes on when out is full, so a cut text still yields the position of its real end.
    if (out && n + 1 < size) out[n++] = *p;
    ++p;
  }
  if (out && size > 0) out[n] = 0;
  return p;
}

int ZTranslateList::ParseLine(const char* line, const char* languageCode, char* key, char* value,
                              bool* hasValue) {
  key[0] = 0;
  value[0] = 0;
  if (hasValue) *hasValue = false;
  if (!line || line[0] == 0) return 0;
  const char* end = ScanField(line, key, kMaxText + 1);
  if (!end) return 3;
  // Code "EN" gives the marker ":EN[". The search starts at the end of the key, so a marker inside
  // the key text is not taken.
  std::string marker = std::string(":") + (languageCode ? languageCode : "") + "[";
  const char* m = strstr(end, marker.c_str());
  // The minus 1 steps back onto the marker's '[', which ScanField demands as its first character.
  if (m && ScanField(m + marker.size() - 1, value, kMaxText + 1) && hasValue) *hasValue = true;
  return 1;
}

int ZTranslateList::GenerateList(const char* path, const char* languageCode) {
  if (!path) return 0;
  FILE* f = fopen(path, "r");
  if (!f) return 0;
  char line[kMaxLine + 2];
  char key[kMaxText + 1];
  char value[kMaxText + 1];
  int lineNo = 0;
  bool overLong = false;
  while (ZHostSystem::ReadLine(line, sizeof line, f, &overLong)) {
    // The line feed is not part of the texts.
    size_t n = strlen(line);
    if (n && line[n - 1] == '\n') line[--n] = 0;
    bool hasValue = false;
    // A blank line is a syntax error like any line not starting with '['.
    const int r = ParseLine(line, languageCode, key, value, &hasValue);
    if (r != 1) {
      fprintf(stderr, "Erro de sintaxe na linha '%d' do arquivo '%s'.\n", lineNo, path);
    } else if (hasValue && mMap.find(key) == mMap.end()) {
      mMap.emplace(key, value);
    }
    ++lineNo;
  }
  fclose(f);
  return 1;
}

const char* ZTranslateList::GetTranslationOf(const char* key) const {
  if (!key) return key;
  auto it = mMap.find(key);
  if (it != mMap.end()) return it->second.c_str();
  return mMap.empty() || !strchr(key, '\n') ? key : ByLines(key);
}

const char* ZTranslateList::ByLines(const char* key) const {
  std::lock_guard<std::mutex> lock(mComposedLock);
  auto done = mComposed.find(key);
  if (done == mComposed.end()) {
    std::pair<bool, std::string> composed(false, std::string());
    for (const char* p = key;;) {
      const char* end = strchr(p, '\n');
      const std::string line = end ? std::string(p, end) : std::string(p);
      // An empty line is not looked up, so an entry with an empty key cannot fill blank lines.
      auto it = line.empty() ? mMap.end() : mMap.find(line);
      composed.first |= it != mMap.end();
      composed.second += it != mMap.end() ? it->second : line;
      if (!end) break;
      composed.second += '\n';
      p = end + 1;
    }
    // Map nodes do not move on insertion, so pointers returned for earlier texts stay valid.
    done = mComposed.emplace(key, std::move(composed)).first;
  }
  return done->second.first ? done->second.second.c_str() : key;
}

void ZTranslateList::Clear() {
  std::lock_guard<std::mutex> lock(mComposedLock);
  mComposed.clear();
  mMap.clear();
}
