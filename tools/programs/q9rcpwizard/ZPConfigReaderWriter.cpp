/*
 * Edits the loaded items of "zcp.cfg" in memory and writes them back as one text. Lookups go
 * through RawSearch, which finds the first item of a name; the adding methods either change that
 * item or append a new one. A cadence is spread over several items that share its letter, and the
 * event items list such letters, so both groups are cleared together before new ones go in.
 */
#include "ZPConfigReaderWriter.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>

#include "ReplaceFile.h"
#include "ZCadency.h"

namespace {

void Copy99(char* to, const char* from) {
  // strncpy leaves no terminator when the source fills all 99 characters.
  strncpy(to, from, 99);
  to[99] = 0;
}

bool Named(ZConfigItem* item, const char* name) { return item->Key[0] != '>' && strcasecmp(item->Key, name) == 0; }

}  // namespace

ZListNode* ZPConfigReaderWriter::RawSearch(const char* name) {
  for (ZListNode* n = Head(); n; n = n->Next)
    if (Named(Item(n), name)) return n;
  return nullptr;
}

void ZPConfigReaderWriter::AddConfig(const char* name, const char* value) {
  if (ZListNode* n = RawSearch(name)) {
    // Replacing in place keeps the item's position in the file.
    Copy99(Item(n)->Key, name);
    Copy99(Item(n)->Value, value);
    return;
  }
  Append(name, value);
}

void ZPConfigReaderWriter::AddAssociation(const char* name, const char* letter) {
  if (ZListNode* n = RawSearch(name)) {
    // A present "A" followed by letter "C" becomes "A,C". Old associations must be removed first,
    // or the new letters join them.
    std::string value = std::string(Item(n)->Value) + "," + letter;
    Copy99(Item(n)->Value, value.c_str());
    return;
  }
  AddConfig(name, letter);
}

void ZPConfigReaderWriter::Append(const std::string& name, const std::string& value) {
  AddItem(name.c_str(), static_cast<int>(name.size()), value.c_str(), static_cast<int>(value.size()));
}

void ZPConfigReaderWriter::RemoveFirst(const char* name) {
  if (ZListNode* n = RawSearch(name)) {
    delete Item(n);
    Remove(n);
  }
}

void ZPConfigReaderWriter::RemoveAll(const std::string& name) {
  while (RawSearch(name.c_str())) RemoveFirst(name.c_str());
}

void ZPConfigReaderWriter::DeleteCadencesOfType(int type) {
  for (char c = 'A'; c <= 'Z'; ++c) {
    const std::string letter(1, c);
    ZListNode* n = RawSearch(("CadenceType" + letter).c_str());
    // The type item decides: a letter without one keeps its other items.
    if (!n || atoi(Item(n)->Value) != type) continue;
    // Every item of the letter: a repeated one left behind would be read
    // as the letter's cadence at the next load.
    for (const std::string& name : {"CadenceType" + letter, "Cadence" + letter, "Cadence " + letter,
                                    "CadenceName" + letter})
      RemoveAll(name);
  }
}

void ZPConfigReaderWriter::ClearCadencyItems() {
  for (int type : {0, 1, 3, 4, 2}) DeleteCadencesOfType(type);
  for (const char* name : {"EV_CALL_FAIL", "EV_SEIZE_FAIL", "EV_DISCONNECT", "EV_SEIZE_SUCCESS", "EV_CALL_SUCCESS"})
    RemoveFirst(name);
}

void ZPConfigReaderWriter::ClearConfigItems() {
  // TempoCegoAposTransferencia is not among these, so it stays in place and a later AddConfig
  // rewrites it there.
  for (const char* name : {"Version", "TempoSilencioDesconexao", "TempoAtendimento", "NumeroRingsParaNotificao",
                           "TempoVozAtendimento", "TempoParaOcupacaoSemTom", "DetectarSilencioAtendimento"})
    RemoveFirst(name);
}

void ZPConfigReaderWriter::AddCadency(ZCadency* cadence) {
  const std::string& id = cadence->id;
  // Call progress also reads "Cadence X" as the letter's cadence.
  for (const std::string& name : {"Cadence" + id, "Cadence " + id, "CadenceName" + id, "CadenceType" + id})
    RemoveAll(name);
  std::string values;
  cadence->GetStringOfValues(&values);
  // Repeats 2, tolerance 40 and two intervals of 250 give "2,40,250,250".
  Append("Cadence" + id, std::to_string(cadence->repeats) + "," + std::to_string(cadence->tolerance) + "," + values);
  Append("CadenceName" + id, cadence->name);
  Append("CadenceType" + id, std::to_string(cadence->type));
}

std::string ZPConfigReaderWriter::Text() {
  std::string text;
  for (ZListNode* n = Head(); n; n = n->Next) {
    text += Item(n)->Key;
    text += "=";
    text += Item(n)->Value;
    text += "\n";
  }
  return text;
}

void ZPConfigReaderWriter::SaveToFile(const char* path) { SaveText(path, Text()); }

void ZPConfigReaderWriter::SaveText(const char* path, const std::string& text) {
  ReplaceFailure failure;
  if (replace_file(path, text, 0644, &failure)) return;
  // Exceptions are thrown as pointers, so the catcher has to delete them.
  throw new ZBaseException("unable to write file '%s': %s", path, strerror(failure.error));
}

void ZPConfigReaderWriter::ThrowException(const char* text) { throw new ZBaseException("%s", text); }

// Returns without throwing, so a warning does not end the caller's work.
void ZPConfigReaderWriter::ThrowWarning(const char*) {}

void ZPConfigReaderWriter::FreeException(ZBaseException* e) { delete e; }
