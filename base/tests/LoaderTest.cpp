// Plug-in loaders against two fixture libraries.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "ZBaseException.h"
#include "ZDynamicLibrary.h"

namespace {

// The exception text of a failing construction, or "" when it succeeded.
template <class T>
std::string Failure(const char* name) {
  // The exception arrives by pointer, so it is deleted here once its text is copied; a null
  // message also comes back as an empty string.
  try {
    T lib(name);
    return "";
  } catch (ZBaseException* e) {
    std::string text = e->GetMessage() ? e->GetMessage() : "";
    delete e;
    return text;
  }
}

TEST(Loader, BindsEveryFunctionInOrder) {
  ZGWLib lib("zgw_full_fixture.so");
  typedef int (*Fn)();
  void* slots[] = {lib.gwStart,      lib.gwStop,       lib.gwConfigure,
                   lib.gwSendCommand, lib.gwRegisterEventHandler, lib.gwDumpStat,
                   lib.gwStartDebug, lib.gwStopDebug,  lib.gwListener};
  for (int i = 0; i < 9; ++i) {
    ASSERT_NE(slots[i], nullptr) << ZGWLib::kNames[i];
    // The n-th function of the fixture returns n, so a result of i + 1 proves that slot i holds
    // the function named kNames[i].
    EXPECT_EQ(((Fn)slots[i])(), i + 1) << ZGWLib::kNames[i];
  }
}

TEST(Loader, MissingLibrary) {
  const std::string text = Failure<ZGWLib>("zgw_absent_fixture.so");
  const std::string head = "Cannot load dynamic library: zgw_absent_fixture.so: ";
  ASSERT_EQ(text.compare(0, head.size(), head), 0) << text;
  // The loader's own text follows the second colon.
  EXPECT_NE(text.find("zgw_absent_fixture.so", head.size()), std::string::npos) << text;
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(Failure<ZWDLib>("libzwd.so").rfind("Cannot load dynamic library: libzwd.so: ", 0), 0u);
}

TEST(Loader, MissingThirdFunctionLeavesTheLibraryLoaded) {
  EXPECT_EQ(Failure<ZGWLib>("zgw_nothird_fixture.so"), "Cannot load dynamic function: gwConfigure");
  // Still loaded: RTLD_NOLOAD finds it.
  void* h = dlopen("zgw_nothird_fixture.so", RTLD_NOW | RTLD_NOLOAD);
  // RTLD_NOLOAD loads nothing itself, but a handle it returns adds a reference, hence the dlclose.
  EXPECT_NE(h, nullptr);
  if (h) dlclose(h);
  // Another binder on a library without its names fails on its first one.
  EXPECT_EQ(Failure<ZVALib>("zgw_full_fixture.so"), "Cannot load dynamic function: zva2GetCheck");
}

TEST(Loader, DestroyingKeepsTheLibraryLoaded) {
  void* first;
  {
    ZGWLib a("zgw_full_fixture.so");
    first = a.gwListener;
  }
  void* h = dlopen("zgw_full_fixture.so", RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(h, nullptr);
  if (h) dlclose(h);
  ZGWLib b("zgw_full_fixture.so");
  EXPECT_EQ(b.gwListener, first);
  // The address came from an object that is already destroyed, so the call is valid only because
  // the library is still mapped; 9 is the last function's number.
  EXPECT_EQ(((int (*)())first)(), 9);
}

TEST(Loader, FunctionLists) {
  // Positions count from 0, so index 12 is the 13th name.
  EXPECT_STREQ(ZVALib::kNames[12], "zva2GetDiffExtraSize");
  EXPECT_STREQ(ZWDLib::kNames[8], "zwdDebugLog");
  EXPECT_STREQ(ZISDNLib::kNames[13], "zIsdnServerEntry");
  EXPECT_STREQ(ZISDNLib::kNames[20], "zIsdnSetConfig");
  EXPECT_STREQ(ZWaveLib::kNames[4], "zwlAddToBuffer");
}

}  // namespace
