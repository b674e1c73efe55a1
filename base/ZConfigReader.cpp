/*
 * Loads text configuration lines into a linked list of fixed-size key and value items and answers
 * typed lookups on them. Both loaders read line by line and store through AddItem, LoadSection
 * after emptying the list and LoadFile on top of what is already held. The typed getters go
 * through Search, which raises when a key is missing; the Def variants catch that, warn and return
 * the caller's default. Fail and Warn format their messages and pass them to virtual hooks, so a
 * subclass decides how they surface.
 */
#include "ZConfigReader.h"

#include <errno.h>
#include <limits.h>
#include <locale.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "ZHostSystem.h"

// Message texts are ISO-8859-1.
#define CONFIGURACAO "configura\347\343o"

namespace {

const int kBuffer = ZConfigReader::kMaxLine + 2;  // line, line feed, terminator

size_t LineLength(const char* line) {
  size_t n = strlen(line);
  if (n > 0 && line[n - 1] == '\n') --n;
  return n;
}

// Decimal or hexadecimal number at the start of text; false when no digit.
bool ParseInt(const char* text, int base, int* out) {
  // Text after the digits is ignored, so "12ms" gives 12. Base 16 keeps the low 32 bits, so
  // "FFFFFFFF" gives -1, while base 10 clamps to the int range, so "3000000000" gives 2147483647.
  const char* p = text;
  while (*p == ' ' || *p == '\t') ++p;
  char* end;
  errno = 0;
  long long v = strtoll(p, &end, base);
  if (end == p) return false;
  if (base == 16) {
    *out = (int)(unsigned int)(unsigned long long)v;
  } else {
    if (v > INT_MAX) v = INT_MAX;
    if (v < INT_MIN) v = INT_MIN;
    *out = (int)v;
  }
  return true;
}

// Created on the first call and kept for the life of the process. It fixes the decimal point as
// '.', whatever locale the program has set.
locale_t CLocale() {
  static locale_t c = newlocale(LC_ALL_MASK, "C", (locale_t)0);
  return c;
}

}  // namespace

ZConfigReader::ZConfigReader() { mFileName[0] = 0; }

ZConfigReader::~ZConfigReader() { ZConfigReader::Clear(); }

// The list owns its items but holds them through untyped node pointers, so they are deleted here
// with their real type before the base class drops the nodes.
void ZConfigReader::Clear() {
  for (ZListNode* n = Head(); n; n = n->Next) delete static_cast<ZConfigItem*>(n->Data);
  ZList::Clear();
}

void ZConfigReader::SetConfigFileName(const char* name) {
  snprintf(mFileName, sizeof mFileName, "%s", name ? name : "");
}

void ZConfigReader::ThrowException(const char* text) { throw new ZBaseException("%s", text); }

// Warnings vanish unless a subclass overrides this, so by default a Def getter falls back
// silently.
void ZConfigReader::ThrowWarning(const char*) {}

// Swallowed exceptions are released through this hook rather than by a plain delete, so that a
// subclass that creates them differently in ThrowException can release them to match.
void ZConfigReader::FreeException(ZBaseException* e) { delete e; }

// The message is completed here because the hooks take ready text: a percent sign coming from a
// path or a value must not be read as a format again. Text beyond 1099 characters is cut.
void ZConfigReader::Fail(const char* format, ...) {
  char text[1100];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  ThrowException(text);
  throw new ZBaseException("%s", text);  // an override must not return
}

void ZConfigReader::Warn(const char* format, ...) {
  char text[1100];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  ThrowWarning(text);
}

void ZConfigReader::WarnOverLong(int lineNumber) {
  Warn("Linha longa demais no arquivo de " CONFIGURACAO " Arq: [%s] Linha: [%d]; o restante da "
       "linha foi descartado.",
       mFileName, lineNumber);
}

void ZConfigReader::AddItem(const char* key, int keyLength, const char* value, int valueLength) {
  ZConfigItem* item = new ZConfigItem;
  // Zeroing the whole item supplies the terminators: at most 99 of the 100 bytes in each array are
  // copied over.
  memset(item, 0, sizeof *item);
  if (keyLength > 99) keyLength = 99;
  if (valueLength > 99) valueLength = 99;
  if (keyLength > 0) memcpy(item->Key, key, (size_t)keyLength);
  if (valueLength > 0) memcpy(item->Value, value, (size_t)valueLength);
  Add(item);
}

void ZConfigReader::LoadSection(const char* path, const char* section) {
  // The file is opened before Clear, so a file that cannot be opened leaves the earlier items and
  // file name in place.
  FILE* f = fopen(path, "r");
  if (!f) Fail("Arquivo de " CONFIGURACAO " n\343o encontrado.[%s]", path);
  Clear();
  SetConfigFileName(path);
  bool inside = false;
  bool found = false;
  int lineNumber = 0;
  char line[kBuffer];
  // Fail and the warning hook may throw from inside the loop; the handler closes the file before
  // passing the exception on.
  try {
    for (;;) {
      if (feof(f)) break;
      bool overLong = false;
      if (!ZHostSystem::ReadLine(line, sizeof line, f, &overLong)) {
        if (feof(f)) {
          if (!found)
            Fail("Sess\343o n\343o encontrada em arquivo de " CONFIGURACAO ".[%s][%s]", path,
                 section);
          break;
        }
        Fail("Erro na leitura do arquivo de " CONFIGURACAO ".[%s]", path);
      }
      ++lineNumber;
      if (overLong) WarnOverLong(lineNumber);
      if (line[0] == '#' || line[0] == '\n' || line[0] == 0) continue;
      size_t len = strlen(line);
      // The line feed still counts in len: "[Links]\n" has len 8, the bracket is at index 6 and
      // the name is the 5 characters from index 1. Headers of other sections are checked too, so a
      // malformed one raises even before the wanted section is reached.
      if (line[0] == '[') {
        if (len < 2 || line[len - 2] != ']')
          Fail("Sess\343o inv\341lida no arquivo de " CONFIGURACAO ".[%s]", path);
        // The next header ends the section, even one with the same name, so only the first
        // matching section is read.
        if (inside) break;
        std::string name(line + 1, len - 3);
        if (strcasecmp(name.c_str(), section) == 0) {
          inside = true;
          found = true;
        }
        continue;
      }
      if (!inside) continue;
      // For "Port=5060\n" n is 9 and the equals sign is at 4, giving a key of 4 characters and a
      // value of 9 - 4 - 1 = 4. Only the first equals sign splits; later ones belong to the value.
      // Blanks around it are kept.
      size_t n = LineLength(line);
      const char* eq = (const char*)memchr(line, '=', n);
      if (eq)
        AddItem(line, (int)(eq - line), eq + 1, (int)(n - (size_t)(eq - line) - 1));
      else
        AddItem(line, (int)n, "", 0);
    }
  } catch (...) {
    fclose(f);
    throw;
  }
  fclose(f);
}

void ZConfigReader::LoadFile(const char* path, bool create) {
  SetConfigFileName(path);
  FILE* f = fopen(path, "r");
  if (!f) {
    char text[400];
    snprintf(text, sizeof text, "Arquivo [%s] n\343o encontrado.", path);
    // ThrowException does not return, so the lines below run only when create is set. They make an
    // empty file and leave the items held unchanged.
    if (!create) ThrowException(text);
    strncat(text, "Criando arquivo!", sizeof text - strlen(text) - 1);
    ThrowWarning(text);
    FILE* made = fopen(path, "a");
    if (made) fclose(made);
    return;
  }
  int lineNumber = 0;
  char line[kBuffer];
  try {
    for (;;) {
      if (feof(f)) break;
      bool overLong = false;
      if (!ZHostSystem::ReadLine(line, sizeof line, f, &overLong)) {
        if (feof(f)) break;
        Fail("Erro na leitura do arquivo de " CONFIGURACAO ".[%s]", path);
      }
      ++lineNumber;
      if (overLong) WarnOverLong(lineNumber);
      if (line[0] == '#') continue;
      // Lines starting with '>' are stored whole as a key, line feed included, up to 99
      // characters. Search passes over them, so they are reached only by walking the list.
      if (line[0] == '>') {
        AddItem(line, (int)strlen(line), "", 0);
        continue;
      }
      size_t n = LineLength(line);
      const char* eq = (const char*)memchr(line, '=', n);
      size_t keyLength = eq ? (size_t)(eq - line) : n;
      // An overlong key raises here, whereas LoadSection lets AddItem cut it to 99 characters.
      if (keyLength > 99)
        Fail("Item inv\341lido no arquivo de " CONFIGURACAO " Arq: [%s] Linha: [%d].", path,
             lineNumber);
      if (eq)
        AddItem(line, (int)keyLength, eq + 1, (int)(n - keyLength - 1));
      else
        AddItem(line, (int)keyLength, "", 0);
    }
  } catch (...) {
    fclose(f);
    throw;
  }
  fclose(f);
}

// Ignores case and returns the first match, so of duplicate keys the earliest loaded wins. It
// never returns null, which is why callers use the result unchecked. The item stays owned by the
// list and is valid until Clear.
ZConfigItem* ZConfigReader::Search(const char* key) {
  for (ZListNode* n = Head(); n; n = n->Next) {
    ZConfigItem* item = Item(n);
    if (item->Key[0] == '>') continue;
    if (strcasecmp(item->Key, key) == 0) return item;
  }
  Fail("Valor n\343o encontrado em arquivo de " CONFIGURACAO " [%s][%s].", mFileName, key);
}

const char* ZConfigReader::GetString(const char* key) { return Search(key)->Value; }

int ZConfigReader::GetInteger(const char* key) {
  ZConfigItem* item = Search(key);
  int v;
  if (!ParseInt(item->Value, 10, &v))
    Fail("Valor inv\341lido em arquivo de " CONFIGURACAO " [%s][%s] = %s.", mFileName, key,
         item->Value);
  return v;
}

int ZConfigReader::GetHexadecimal(const char* key) {
  ZConfigItem* item = Search(key);
  int v;
  if (!ParseInt(item->Value, 16, &v))
    Fail("Valor inv\341lido em arquivo de " CONFIGURACAO " [%s][%s] = %s.", mFileName, key,
         item->Value);
  return v;
}

double ZConfigReader::GetDouble(const char* key) {
  ZConfigItem* item = Search(key);
  // A decimal comma is accepted by rewriting it in the stored item: "3,5" is read as 3.5, and a
  // later GetString on the key returns "3.5".
  char* comma = strchr(item->Value, ',');
  if (comma) *comma = '.';
  char* end;
  double v = strtod_l(item->Value, &end, CLocale());
  if (end == item->Value)
    Fail("Valor inv\341lido em arquivo de " CONFIGURACAO " [%s][%s] = %s.", mFileName, key,
         item->Value);
  return v;
}

// Any value other than "true", in any case, counts as false; only a missing key raises. GetBoolDef
// therefore uses its default for a missing key alone.
bool ZConfigReader::GetBool(const char* key) {
  return strcasecmp(Search(key)->Value, "true") == 0;
}

bool ZConfigReader::ValueExists(const char* key) {
  try {
    Search(key);
    return true;
  } catch (ZBaseException* e) {
    FreeException(e);
    return false;
  }
}

namespace {

// The fields of a comma-separated list, empty ones included.
template <typename F>
void ForEachField(const char* value, F f) {
  const char* start = value;
  for (int index = 0;; ++index) {
    const char* comma = strchr(start, ',');
    size_t len = comma ? (size_t)(comma - start) : strlen(start);
    if (!f(index, start, len)) return;
    if (!comma) return;
    start = comma + 1;
  }
}

}  // namespace

// The index counts from 0. A missing key, an index past the end or an empty field returns false
// and leaves out untouched. Stored values hold at most 99 characters, so 100 bytes at out are
// enough for any field.
bool ZConfigReader::GetStringAtPos(const char* key, char* out, int index) {
  const char* value;
  try {
    value = Search(key)->Value;
  } catch (ZBaseException* e) {
    FreeException(e);
    return false;
  }
  bool got = false;
  ForEachField(value, [&](int i, const char* field, size_t len) {
    if (i < index) return true;
    if (len > 0) {
      memcpy(out, field, len);
      out[len] = 0;
      got = true;
    }
    return false;
  });
  return got;
}

bool ZConfigReader::IsContained(const char* key, int number) {
  const char* value;
  try {
    value = Search(key)->Value;
  } catch (ZBaseException* e) {
    FreeException(e);
    return false;
  }
  bool found = false;
  ForEachField(value, [&](int, const char* field, size_t len) {
    // Empty fields and fields starting with '@' never match: in "3,@5,7" the number 7 is found and
    // 5 is not.
    if (len == 0 || field[0] == '@') return true;
    std::string text(field, len);
    if (atoi(text.c_str()) == number) {
      found = true;
      return false;
    }
    return true;
  });
  return found;
}

// Each non-empty field becomes a key with an empty value, appended to what list already holds. A
// missing key raises.
void ZConfigReader::GetFieldList(const char* key, ZConfigReader* list) {
  const char* value = Search(key)->Value;
  ForEachField(value, [&](int, const char* field, size_t len) {
    if (len > 0) list->AddItem(field, (int)len, "", 0);
    return true;
  });
}

// Covers both a missing key and a value without a number, since GetInteger raises for either.
int ZConfigReader::GetIntDef(const char* key, int def) {
  try {
    return GetInteger(key);
  } catch (ZBaseException* e) {
    Warn("Default value (%d) used for configuration [%s][%s]", def, mFileName, key);
    FreeException(e);
    return def;
  }
}

int ZConfigReader::GetHexDef(const char* key, int def) {
  try {
    return GetHexadecimal(key);
  } catch (ZBaseException* e) {
    Warn("Default value (0x%X) used for configuration [%s][%s]", (unsigned)def, mFileName, key);
    FreeException(e);
    return def;
  }
}

double ZConfigReader::GetDoubleDef(const char* key, double def) {
  try {
    return GetDouble(key);
  } catch (ZBaseException* e) {
    Warn("Default value (%f) used for configuration [%s][%s]", def, mFileName, key);
    FreeException(e);
    return def;
  }
}

bool ZConfigReader::GetBoolDef(const char* key, bool def) {
  try {
    return GetBool(key);
  } catch (ZBaseException* e) {
    Warn("Default value (%s) used for configuration [%s][%s]", def ? "true" : "false", mFileName,
         key);
    FreeException(e);
    return def;
  }
}

// The result points either into the stored item, valid until Clear, or to the caller's own def.
const char* ZConfigReader::GetStringDef(const char* key, const char* def) {
  try {
    return GetString(key);
  } catch (ZBaseException* e) {
    Warn("Default value (\"%s\") used for configuration [%s][%s]", def, mFileName, key);
    FreeException(e);
    return def;
  }
}
