// The shared-configuration client and the override step of the settings load,
// against the test platform: where the sibling library is looked for, what is
// loaded and unloaded, and who decides the settings record.
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_platform.h"
#include "vorlog/module_state.h"
#include "vorlog/settings.h"
#include "vorlog/sharedconfig/nolt_client.h"

namespace vorlog {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

using Api = NoltClientServiceDllApi;
using Word = Api::Word;

constexpr const char* kDll = "NoltClientServiceDll.dll";
constexpr const char* kModulesKey = "Software\\Halvane\\Ambrel\\Modules\\NoltClientServiceDll.dll";
constexpr const char* kSettingsKeyA = "Software\\Halvane\\KVA Client\\VORLOG";
constexpr const char* kMachinePath = "C:\\Program Files\\Halvane\\NoltClientServiceDll.dll";
constexpr const char* kUserPath = "C:\\Users\\me\\AppData\\Halvane\\NoltClientServiceDll.dll";
// The expected loader flags for the bare file name: the application's directory and System32, and
// no other place.
constexpr DWORD kSafeSearch = LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;
// The modules key is opened for queries in the 32-bit registry view, whatever the bitness of the
// process. The settings keys are opened without a view flag, so the two masks must not be mixed
// up.
constexpr REGSAM kModulesKeyAccess = KEY_QUERY_VALUE | KEY_WOW64_32KEY;

// The position in this table is the number used throughout the file. Exports pairs entry i with
// procs[i], the forwarding test expects 1000 + i, and the missing-export test expects lookups in
// this order. A change here has to be made in those places as well.
constexpr const char* kExportNames[18] = {
    "NoltDll_Init",
    "NoltDll_IsCommonNoltLibraryFlowEnabled",
    "NoltDll_IsQXAConfigManagerLdFeatureFlagEnabled",
    "NoltDll_IsAnalyticsEnabled",
    "NoltDll_GetFeatureFlagBool",
    "NoltDll_GetBoolSetting",
    "NoltDll_GetBoolSettingAttribute",
    "NoltDll_GetIntSetting",
    "NoltDll_GetIntSettingAttribute",
    "NoltDll_GetStringSetting",
    "NoltDll_GetStringSettingAttribute",
    "NoltDll_GetJsonSetting",
    "NoltDll_GetJsonSettingAttribute",
    "NoltDll_GetAnySettingByPath",
    "NoltDll_VerifyCertChainV2",
    "NoltDll_AddHybridConfiguration",
    "NoltDll_RemoveConfiguration",
    "NoltDll_CloseHandle",
};

// ---- The scripted sibling library ---------------------------------------------
// What its two answered exports return, and what they and the others saw.

struct Script {
    int32_t flagResult = 0;
    std::optional<int32_t> flagValue = 1;  // nullopt: succeeds without writing
    int32_t settingResult = 0;
    // As with the flag, an empty optional makes the export report its result without touching the
    // caller's variable, which reveals what the caller had put there beforehand.
    std::optional<int32_t> settingValue = 1;
};

struct Seen {
    int flagCalls = 0;
    int settingCalls = 0;
    int otherCalls = 0;
    // Starting at -1 separates an export that was not called from one that was called with its
    // output set to 0, which is what the tests require.
    int32_t flagAtEntry = -1;
    int32_t settingAtEntry = -1;
    std::string category;
    std::string name;
    int lastIndex = -1;  // which of the 18 a forwarding call reached
    std::vector<Word> args;
};

// The exports are plain functions without a context argument, so their script and their record
// have to be globals. SetUp resets both, otherwise one test's answers would carry over into the
// next.
Script g_script;
Seen g_seen;

// Stands in for export 2, the feature flag. The incoming value is recorded before anything is
// written, because afterwards it could no longer be told whether the caller had cleared it.
int32_t VL_WINAPI FlagExport(int32_t* flag) {
    ++g_seen.flagCalls;
    g_seen.flagAtEntry = *flag;
    if (g_script.flagValue) *flag = *g_script.flagValue;
    return g_script.flagResult;
}

// Stands in for export 5, the boolean setting. It copies both names into strings, so the test can
// compare them after the call without depending on how long the caller's text lives.
int32_t VL_WINAPI SettingExport(const char* category, const char* name, int32_t* value) {
    ++g_seen.settingCalls;
    g_seen.category = category;
    g_seen.name = name;
    g_seen.settingAtEntry = *value;
    if (g_script.settingValue) *value = *g_script.settingValue;
    return g_script.settingResult;
}

// The other sixteen record their arguments and answer 1000 + their index, so
// a forwarding operation that reaches the wrong export or reorders its
// arguments shows.
int32_t Record(int index, std::vector<Word> args) {
    ++g_seen.otherCalls;
    g_seen.lastIndex = index;
    g_seen.args = std::move(args);
    return 1000 + index;
}
// Each index produces a separate function with its own address, so two exports with the same
// number of arguments can still be told apart. For example, Other2<3> answers 1003 and Other2<14>
// answers 1014.
template <int I> int32_t VL_WINAPI Other0() { return Record(I, {}); }
template <int I> int32_t VL_WINAPI Other1(Word a) { return Record(I, {a}); }
template <int I> int32_t VL_WINAPI Other2(Word a, Word b) { return Record(I, {a, b}); }
template <int I> int32_t VL_WINAPI Other3(Word a, Word b, Word c) { return Record(I, {a, b, c}); }
template <int I> int32_t VL_WINAPI Other4(Word a, Word b, Word c, Word d) { return Record(I, {a, b, c, d}); }
template <int I> int32_t VL_WINAPI Other5(Word a, Word b, Word c, Word d, Word e) {
    return Record(I, {a, b, c, d, e});
}
// The widest export, used for index 15. There is no six-argument form because none of the 18
// exports takes six words.
template <int I> int32_t VL_WINAPI Other7(Word a, Word b, Word c, Word d, Word e, Word f, Word g) {
    return Record(I, {a, b, c, d, e, f, g});
}

// Erases the function's type, as GetProcAddress does. The address may be called only after being
// cast back to its real signature, so the argument count picked in the table must match what the
// client uses for that export.
template <typename Fn>
FARPROC Proc(Fn fn) {
    return reinterpret_cast<FARPROC>(fn);
}

// All 18 exports (with the argument words of each), or all but `without`.
std::map<std::string, FARPROC> Exports(const char* without = nullptr) {
    const FARPROC procs[18] = {
        Proc(&Other0<0>),  Proc(&Other1<1>),  Proc(&FlagExport),  Proc(&Other2<3>),  Proc(&Other3<4>),
        Proc(&SettingExport), Proc(&Other4<6>), Proc(&Other3<7>), Proc(&Other4<8>),  Proc(&Other4<9>),
        Proc(&Other5<10>), Proc(&Other4<11>), Proc(&Other5<12>), Proc(&Other4<13>), Proc(&Other2<14>),
        Proc(&Other7<15>), Proc(&Other1<16>), Proc(&Other1<17>),
    };
    std::map<std::string, FARPROC> exports;
    for (int i = 0; i < 18; ++i) {
        // Compares the text, not the pointers, so the name to leave out may come from any string.
        // A null argument leaves nothing out and returns the full set.
        if (without == nullptr || std::string(without) != kExportNames[i]) exports[kExportNames[i]] = procs[i];
    }
    return exports;
}

// A fresh platform and a library state as at load, for every test.
class SharedConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The platform is reset before the library state is renewed, so the new state starts
        // against an empty registry, module list and call log.
        fake::Reset();
        fresh_.emplace();
        g_script = {};
        g_seen = {};
    }
    void TearDown() override {
        // The hook belongs to the class, not to a client object, so it would outlive this test and
        // throw in the next one.
        Api::SetCreateHookForTesting(nullptr);
        // Ended before the platform is reset, so whatever this does to put the library state back
        // still meets the platform that the test set up.
        fresh_.reset();
        fake::Reset();
    }

    // Lists the calls of both narrow loader functions in the order made, each as the function name
    // and the quoted path. The tests can thereby check which loader was used for which candidate
    // as well as the order.
    static std::vector<std::string> LoadArgs() {
        std::vector<std::string> names;
        for (const fake::Call& c : fake::Calls()) {
            if (c.name == "LoadLibraryA" || c.name == "LoadLibraryExA") names.push_back(c.name + " " + c.args[0]);
        }
        return names;
    }

    // Recognises the modules key by the narrow registry function, not by its path: the client
    // opens its key that way, while the settings load uses the wide one. Moving either of them to
    // the other function would break this helper and SettingsRegistryRead.
    static std::vector<std::string> OpensOfModulesKey() {
        std::vector<std::string> opens;
        for (const fake::RegOpen& o : fake::RegOpens()) {
            if (!o.wide) opens.push_back(o.path);
        }
        return opens;
    }

    static bool SettingsRegistryRead() {
        for (const fake::RegOpen& o : fake::RegOpens()) {
            if (o.wide) return true;
        }
        return false;
    }

    // Tries to take the client's mutex and gives it back at once. After an exception or a release
    // this shows that no lock was left behind, without the test hanging if one was.
    static bool MutexIsFree() {
        if (!Api::_mtxInstance.try_lock()) return false;
        Api::_mtxInstance.unlock();
        return true;
    }

    // Held in an optional so that SetUp decides when its lifetime begins, after the platform
    // reset, and TearDown when it ends.
    std::optional<ScopedFreshModuleForTesting> fresh_;
};

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }
std::string MachineKey() { return std::string("HKEY_LOCAL_MACHINE\\") + kModulesKey; }
std::string UserKey() { return std::string("HKEY_CURRENT_USER\\") + kModulesKey; }

// ---- Where the library is found, and who then decides --------------------------
//
// Every case has the library (wherever it is found) answering flag 1 and
// setting 1, and the registry holding values that the override must never
// let through: "Level" = 3 and "QuotaInMB" = 100 under the settings key.

enum class Decides { kOverride, kRegistry };

struct LocateCase {
    const char* name;
    // A function and not ready-made state, because the table is built before any test runs and
    // SetUp clears the platform. The test body calls it once the fixture is ready.
    void (*arrange)();
    std::string loaded;  // the module left loaded, or empty for none
    Decides decides;
    // Also tells how far the search went: an empty list means that the library was found before
    // the registry was needed, and one entry means that the machine value settled the matter.
    std::vector<std::string> modulesKeyOpens;  // in order
};

void PrintTo(const LocateCase& c, std::ostream* os) { *os << c.name; }

// Builds an absolute path of exactly the given length by padding the directory name. The drive
// part takes 3 characters and the tail 25, so a length of 259 gets 231 letters. The length must be
// at least 28, or the unsigned subtraction wraps to a huge count.
std::string PathOfLength(std::size_t length) {
    std::string tail = std::string("\\") + kDll;
    std::string path = "C:\\" + std::string(length - 3 - tail.size(), 'd') + tail;
    return path;
}

void MachineValue(const std::string& path, DWORD type = REG_SZ) {
    fake::SetRegString(HKEY_LOCAL_MACHINE, kModulesKey, "X86", path, type);
}
void UserValue(const std::string& path) { fake::SetRegString(HKEY_CURRENT_USER, kModulesKey, "X86", path); }

// The rows separate two kinds of bad machine value. One with the wrong type, or too long for the
// buffer, counts as absent, and the search goes on to the user key. A relative path is refused
// too, but it ends the search: just the machine key is opened, and the registry settings decide.
const LocateCase kLocateCases[] = {
    {"NoLibraryAnywhere", [] {}, "", Decides::kRegistry, {MachineKey(), UserKey()}},
    {"BareNameWinsOverRegistry",
     [] {
         fake::AddModule(kDll, Exports());
         fake::AddModule(kMachinePath, Exports());
         MachineValue(kMachinePath);
     },
     kDll, Decides::kOverride, {}},
    {"MachineValueWinsOverUserValue",
     [] {
         fake::AddModule(kMachinePath, Exports());
         fake::AddModule(kUserPath, Exports());
         MachineValue(kMachinePath);
         UserValue(kUserPath);
     },
     kMachinePath, Decides::kOverride, {MachineKey()}},
    {"UserValueOnly",
     [] {
         fake::AddModule(kUserPath, Exports());
         UserValue(kUserPath);
     },
     kUserPath, Decides::kOverride, {MachineKey(), UserKey()}},
    {"MachineKeyWithoutValue",
     [] {
         fake::CreateRegKey(HKEY_LOCAL_MACHINE, kModulesKey);
         fake::AddModule(kUserPath, Exports());
         UserValue(kUserPath);
     },
     kUserPath, Decides::kOverride, {MachineKey(), UserKey()}},
    {"EmptyMachineValueEndsTheSearch",
     [] {
         fake::AddModule(kUserPath, Exports());
         MachineValue("");
         UserValue(kUserPath);
     },
     "", Decides::kRegistry, {MachineKey()}},
    {"ExpandSzMachineValuePassedOver",
     [] {
         fake::AddModule(kMachinePath, Exports());
         fake::AddModule(kUserPath, Exports());
         MachineValue(kMachinePath, REG_EXPAND_SZ);
         UserValue(kUserPath);
     },
     kUserPath, Decides::kOverride, {MachineKey(), UserKey()}},
    {"ExpandSzUserValueIsNoLibrary",
     [] {
         fake::AddModule(kUserPath, Exports());
         fake::SetRegString(HKEY_CURRENT_USER, kModulesKey, "X86", kUserPath, REG_EXPAND_SZ);
     },
     "", Decides::kRegistry, {MachineKey(), UserKey()}},
    {"LongestPathThatFits",
     [] {
         // With MAX_PATH at 260, this is 259 characters plus the terminator, which fills the
         // buffer exactly. It is the longest value that must still be accepted.
         const std::string path = PathOfLength(MAX_PATH - 1);
         fake::AddModule(path, Exports());
         MachineValue(path);
     },
     PathOfLength(MAX_PATH - 1), Decides::kOverride, {MachineKey()}},
    {"PathFillingTheBufferWithoutTerminatorIsAbsent",
     [] {
         const std::string path = PathOfLength(MAX_PATH);
         fake::AddModule(path, Exports());
         // Written as raw bytes so that no terminator is stored. The 260 characters fill the
         // buffer to the last byte, and a reader that treated it as a string would run past its
         // end, so the value has to count as absent.
         fake::SetRegValue(HKEY_LOCAL_MACHINE, kModulesKey, "X86", REG_SZ, std::vector<BYTE>(path.begin(), path.end()));
         fake::AddModule(kUserPath, Exports());
         UserValue(kUserPath);
     },
     kUserPath, Decides::kOverride, {MachineKey(), UserKey()}},
    {"PathFillingTheBufferWithoutTerminatorAlone",
     [] {
         // The same value without a user entry to fall back on. A module does exist at that path,
         // so an empty result shows that the path was refused, not merely that nothing was there
         // to load.
         const std::string path = PathOfLength(MAX_PATH);
         fake::AddModule(path, Exports());
         fake::SetRegValue(HKEY_LOCAL_MACHINE, kModulesKey, "X86", REG_SZ, std::vector<BYTE>(path.begin(), path.end()));
     },
     "", Decides::kRegistry, {MachineKey(), UserKey()}},
    {"PathLongerThanTheBufferIsAbsent",
     [] {
         const std::string path = PathOfLength(MAX_PATH + 40);
         fake::AddModule(path, Exports());
         MachineValue(path);
         fake::AddModule(kUserPath, Exports());
         UserValue(kUserPath);
     },
     kUserPath, Decides::kOverride, {MachineKey(), UserKey()}},
    {"RelativeMachinePathNotLoaded",
     [] {
         const std::string relative = std::string("plugins\\") + kDll;
         // The module is registered under the relative path itself. If the client passed that path
         // to the loader, the load would succeed and the case would fail.
         fake::AddModule(relative, Exports());
         MachineValue(relative);
     },
     "", Decides::kRegistry, {MachineKey()}},
    {"RelativeUserPathNotLoaded",
     [] {
         const std::string relative = std::string(".\\") + kDll;
         fake::AddModule(relative, Exports());
         UserValue(relative);
     },
     "", Decides::kRegistry, {MachineKey(), UserKey()}},
};

class LocateTest : public SharedConfigTest, public ::testing::WithParamInterface<LocateCase> {
protected:
    void SetUp() override {
        // The base has to run first, since it resets the platform and would wipe the registry
        // values stored below.
        SharedConfigTest::SetUp();
        fake::SetRegDword(HKEY_LOCAL_MACHINE, kSettingsKeyA, "Level", 3);
        fake::SetRegDword(HKEY_LOCAL_MACHINE, kSettingsKeyA, "QuotaInMB", 100);
    }
};

// Checks one row from three sides: the resulting settings record, the modules that stay loaded,
// and the registry keys opened on the way. The arrangement must be in place before
// GetVorlogCfgData, which performs the search and loads the record once.
TEST_P(LocateTest, FindsTheLibraryAndDecides) {
    const LocateCase& c = GetParam();
    c.arrange();
    const std::string& loaded = c.loaded;

    const VorlogCfgData* cfg = GetVorlogCfgData();

    VorlogCfgData expected = kBuiltInCfgData;
    std::vector<std::string> messages;
    if (c.decides == Decides::kOverride) {
        // The override reports its decision even though 1 is also the built-in value, so this
        // message is the visible difference between an override and a load that found nothing.
        messages = {"@GetVorlogCfgData|EnableTracing = 1"};
        EXPECT_FALSE(SettingsRegistryRead());
    } else {
        expected.Level = 3;
        expected.QuotaInMB = 100;
        messages = {"@GetVorlogCfgData|Level = 3", "@GetVorlogCfgData|QuotaInMB = 100"};
    }
    // Compares the record as raw bytes, so a field that this test does not name is covered too.
    // With an override, Level and QuotaInMB must keep their built-in values although the registry
    // holds 3 and 100.
    EXPECT_EQ(std::memcmp(cfg, &expected, sizeof expected), 0);
    EXPECT_THAT(fake::Messages(), ElementsAreArray(messages));

    if (loaded.empty()) {
        EXPECT_EQ(Api::_pInstance.load(), nullptr);
        EXPECT_EQ(Api::_hNoltDll, nullptr);
        for (const char* m : {kDll, kMachinePath, kUserPath}) EXPECT_EQ(fake::LoadedReferences(m), 0) << m;
    } else {
        EXPECT_NE(Api::_pInstance.load(), nullptr);
        // One load, one remaining reference and no FreeLibrary call together mean that the client
        // keeps the library it found, and that it did not load and drop another candidate first.
        EXPECT_EQ(fake::LoadCount(loaded), 1);
        EXPECT_EQ(fake::LoadedReferences(loaded), 1);
        EXPECT_EQ(fake::CountCalls("FreeLibrary"), 0);
        for (const char* m : {kDll, kMachinePath, kUserPath}) {
            if (loaded != m) {
                EXPECT_EQ(fake::LoadCount(m), 0) << m;
            }
        }
    }
    // Relative, too long and cut-off paths are never handed to the loader.
    for (const std::string& refused : {std::string("plugins\\") + kDll, std::string(".\\") + kDll,
                                       PathOfLength(MAX_PATH), PathOfLength(MAX_PATH + 40)}) {
        EXPECT_EQ(fake::LoadCount(refused), 0) << refused;
    }

    EXPECT_THAT(OpensOfModulesKey(), ElementsAreArray(c.modulesKeyOpens));
    for (const fake::RegOpen& o : fake::RegOpens()) {
        // The wide opens belong to the settings load and carry another mask, so they are skipped
        // here.
        if (!o.wide) {
            EXPECT_EQ(o.sam, kModulesKeyAccess) << o.path;
        }
    }
    EXPECT_EQ(fake::OpenRegKeyCount(), 0u);
    EXPECT_EQ(g_seen.otherCalls, 0) << "only the flag and the setting may be called";
}

INSTANTIATE_TEST_SUITE_P(Cases, LocateTest, ::testing::ValuesIn(kLocateCases),
                         [](const ::testing::TestParamInfo<LocateCase>& info) { return std::string(info.param.name); });

// The bare name goes through the safe search only: never the default search
// order (which includes the current directory and PATH).
TEST_F(SharedConfigTest, BareNameUsesOnlyTheSafeSearch) {
    // The library is present under its bare name, so the search ends at this step and the log
    // holds a single load.
    fake::AddModule(kDll, Exports());
    ASSERT_NE(Api::GetInstance(""), nullptr);
    EXPECT_THAT(LoadArgs(), ElementsAre(std::string("LoadLibraryExA ") + Quoted(kDll)));
    EXPECT_THAT(fake::LoadFlags(), ElementsAre(kSafeSearch));
}

// With a directory given, the joined path is tried first, then the bare name with the restricted
// search, then the machine and user keys. Neither key exists here, so no third load is attempted.
TEST_F(SharedConfigTest, SearchOrderWhenNothingIsFound) {
    EXPECT_EQ(Api::GetInstance("C:\\Apps"), nullptr);
    EXPECT_THAT(LoadArgs(), ElementsAre("LoadLibraryA " + Quoted(std::string("C:\\Apps\\") + kDll),
                                        "LoadLibraryExA " + Quoted(kDll)));
    EXPECT_THAT(OpensOfModulesKey(), ElementsAre(MachineKey(), UserKey()));
}

// ---- A library that lacks one export -------------------------------------------

class MissingExportTest : public SharedConfigTest, public ::testing::WithParamInterface<const char*> {};

// Runs once for each of the 18 names. A library that lacks any of them must be treated as if it
// were not there, even when the missing export is one that the settings load would not call.
TEST_P(MissingExportTest, IsUnloadedAndTheRegistryDecides) {
    fake::SetRegDword(HKEY_LOCAL_MACHINE, kSettingsKeyA, "Level", 3);
    fake::AddModule(kDll, Exports(GetParam()));

    const VorlogCfgData* cfg = GetVorlogCfgData();

    EXPECT_EQ(cfg->Level, 3u);
    EXPECT_THAT(fake::Messages(), ElementsAre("@GetVorlogCfgData|Level = 3"));
    EXPECT_EQ(fake::LoadCount(kDll), 1);
    EXPECT_EQ(fake::UnloadCount(kDll), 1);
    EXPECT_EQ(fake::LoadedReferences(kDll), 0);
    EXPECT_EQ(Api::_hNoltDll, nullptr);
    EXPECT_EQ(Api::_pInstance.load(), nullptr);
    // No export may run before the full table is resolved. A call made earlier would show here,
    // although the library is unloaded again afterwards.
    EXPECT_EQ(g_seen.flagCalls + g_seen.settingCalls + g_seen.otherCalls, 0);

    // Every export is still looked up, in table order, after the missing one.
    std::vector<std::string> looked;
    for (const fake::Call& call : fake::CallsTo("GetProcAddress")) looked.push_back(call.args[1]);
    std::vector<std::string> expected;
    for (const char* n : kExportNames) expected.push_back(Quoted(n));
    EXPECT_THAT(looked, ElementsAreArray(expected));
}

INSTANTIATE_TEST_SUITE_P(EachExport, MissingExportTest, ::testing::ValuesIn(kExportNames),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             // Cuts the shared prefix so that NoltDll_GetIntSetting appears as
                             // GetIntSetting in the test name, which also keeps the underscore out
                             // of it.
                             return std::string(info.param).substr(std::string("NoltDll_").size());
                         });

// ---- What the library answers ---------------------------------------------------

struct AnswerCase {
    const char* name;
    Script script;
    std::optional<DWORD> enableTracing;  // decided by the override, or nullopt: the registry decides
    std::vector<std::string> overrideMessages;
    // False for the rows in which the flag declines: the setting must then not be asked at all, so
    // its scripted answer of 1 has no effect.
    bool settingAsked;
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class AnswerTest : public SharedConfigTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(AnswerTest, DecidesOrDeclines) {
    const AnswerCase& c = GetParam();
    // The registry would enable tracing and change two more fields.
    fake::SetRegDword(HKEY_LOCAL_MACHINE, kSettingsKeyA, "EnableTracing", 1);
    // Level and QuotaInMB reveal who decided, because EnableTracing is 1 in the registry and in
    // the built-in record alike. If they change to 3 and 100, the registry was used.
    fake::SetRegDword(HKEY_LOCAL_MACHINE, kSettingsKeyA, "Level", 3);
    fake::SetRegDword(HKEY_LOCAL_MACHINE, kSettingsKeyA, "QuotaInMB", 100);
    fake::AddModule(kDll, Exports());
    g_script = c.script;

    const VorlogCfgData* cfg = GetVorlogCfgData();

    VorlogCfgData expected = kBuiltInCfgData;
    std::vector<std::string> messages = c.overrideMessages;
    // Tests whether a value is present, not whether it is nonzero. In the row where the setting is
    // 0 the optional holds 0, so this branch is taken and tracing is expected to be off.
    if (c.enableTracing) {
        expected.EnableTracing = *c.enableTracing;
        EXPECT_FALSE(SettingsRegistryRead());
    } else {
        expected.Level = 3;
        expected.QuotaInMB = 100;
        messages.push_back("@GetVorlogCfgData|Level = 3");
        messages.push_back("@GetVorlogCfgData|QuotaInMB = 100");
    }
    EXPECT_EQ(std::memcmp(cfg, &expected, sizeof expected), 0)
        << "EnableTracing=" << cfg->EnableTracing << " Level=" << cfg->Level << " QuotaInMB=" << cfg->QuotaInMB;
    EXPECT_THAT(fake::Messages(), ElementsAreArray(messages));

    // Out values are set to 0 before each call; the library stays loaded.
    EXPECT_EQ(g_seen.flagCalls, 1);
    EXPECT_EQ(g_seen.flagAtEntry, 0);
    EXPECT_EQ(g_seen.settingCalls, c.settingAsked ? 1 : 0);
    if (c.settingAsked) {
        EXPECT_EQ(g_seen.category, "Analytics");
        EXPECT_EQ(g_seen.name, "vorwakeTracing");
        EXPECT_EQ(g_seen.settingAtEntry, 0);
    }
    EXPECT_EQ(g_seen.otherCalls, 0) << "Init, CloseHandle and the rest are never called";
    EXPECT_EQ(fake::LoadedReferences(kDll), 1);

    // Loaded once per process: a second load neither asks again nor reports.
    fake::ClearDebugLines();
    // The same pointer must come back. The call counter and the cleared message list then show
    // that the second call neither reached the library nor reported anything.
    EXPECT_EQ(GetVorlogCfgData(), cfg);
    EXPECT_EQ(g_seen.flagCalls, 1);
    EXPECT_THAT(fake::Messages(), IsEmpty());
}

// Scripts the flag and leaves the setting at its default of success with 1. A row in which the
// flag declines therefore has a willing setting behind it, and an override there would be the
// client's mistake.
Script Flag(int32_t result, std::optional<int32_t> value) {
    Script s;
    s.flagResult = result;
    s.flagValue = value;
    return s;
}
// Scripts the setting and leaves the flag at its default of success with 1, so the setting is
// actually reached.
Script Setting(int32_t result, std::optional<int32_t> value) {
    Script s;
    s.settingResult = result;
    s.settingValue = value;
    return s;
}

// Nonzero settings such as 5 and -1 are stored and reported as 1. Success without a written value
// counts as 0, because the output was cleared before the call. Failures differ: a failed setting
// query leaves a message with its result code before the registry takes over, whereas a failed or
// zero flag says nothing.
const AnswerCase kAnswerCases[] = {
    {"SettingOne", Setting(0, 1), 1, {"@GetVorlogCfgData|EnableTracing = 1"}, true},
    {"SettingFiveIsOn", Setting(0, 5), 1, {"@GetVorlogCfgData|EnableTracing = 1"}, true},
    {"SettingNegativeIsOn", Setting(0, -1), 1, {"@GetVorlogCfgData|EnableTracing = 1"}, true},
    {"SettingZeroTurnsTracingOff", Setting(0, 0), 0, {"@GetVorlogCfgData|EnableTracing = 0"}, true},
    {"SettingSucceedsWithoutWriting", Setting(0, std::nullopt), 0, {"@GetVorlogCfgData|EnableTracing = 0"}, true},
    {"SettingResultSeven",
     Setting(7, 1),
     std::nullopt,
     {"@GetVorlogCfgData|Error occurred while reading shared config for vorwakeTracing: result=7"},
     true},
    {"SettingResultNegative",
     Setting(-2, 0),
     std::nullopt,
     {"@GetVorlogCfgData|Error occurred while reading shared config for vorwakeTracing: result=-2"},
     true},
    {"FlagAnyNonzeroIsOn", Flag(0, 9), 1, {"@GetVorlogCfgData|EnableTracing = 1"}, true},
    {"FlagZeroDeclinesSilently", Flag(0, 0), std::nullopt, {}, false},
    {"FlagSucceedsWithoutWriting", Flag(0, std::nullopt), std::nullopt, {}, false},
    {"FlagQueryFailsDeclinesSilently", Flag(3, 1), std::nullopt, {}, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, AnswerTest, ::testing::ValuesIn(kAnswerCases),
                         [](const ::testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

// ---- Exceptions inside the override ----------------------------------------------

void ThrowBadAlloc() { throw std::bad_alloc(); }
// Raises std::system_error, the type that the standard mutex uses for a failed lock, so handling
// for allocation failures alone would not be enough to pass.
void ThrowMutexFailure() { throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur)); }

struct ExceptionCase {
    const char* name;
    void (*createHook)();      // thrown at creation of the client, under the mutex
    const char* platformCall;  // or thrown from this platform call during the search
};

void PrintTo(const ExceptionCase& c, std::ostream* os) { *os << c.name; }

class ExceptionTest : public SharedConfigTest, public ::testing::WithParamInterface<ExceptionCase> {};

// The exception must stay inside GetVorlogCfgData, produce one message and leave the decision to
// the registry. The test then checks that the failed attempt left nothing that would block a later
// one.
TEST_P(ExceptionTest, FallsBackToTheRegistry) {
    const ExceptionCase& c = GetParam();
    fake::SetRegDword(HKEY_LOCAL_MACHINE, kSettingsKeyA, "Level", 3);
    fake::AddModule(kDll, Exports());
    if (c.createHook != nullptr) Api::SetCreateHookForTesting(c.createHook);
    // The hook throws from within the platform call, which places the failure in the middle of the
    // search and not at the start of the creation.
    if (c.platformCall != nullptr) fake::SetHook(c.platformCall, [] { throw std::bad_alloc(); });

    const VorlogCfgData* cfg = nullptr;
    ASSERT_NO_THROW(cfg = GetVorlogCfgData());

    EXPECT_EQ(cfg->EnableTracing, 1u);
    EXPECT_EQ(cfg->Level, 3u);
    EXPECT_THAT(fake::Messages(),
                ElementsAre("@GetVorlogCfgData|Exception occurred while fetching VORLOG config from NOLT. Falling back "
                            "to registry.",
                            "@GetVorlogCfgData|Level = 3"));
    EXPECT_TRUE(SettingsRegistryRead());
    // The library is present and would answer, so zero calls show that the exception struck before
    // the client could be used.
    EXPECT_EQ(g_seen.flagCalls, 0);
    // Nothing half-made survives: no client, the mutex free, no library held.
    EXPECT_EQ(Api::_pInstance.load(), nullptr);
    EXPECT_EQ(Api::_hNoltDll, nullptr);
    EXPECT_TRUE(MutexIsFree());
    EXPECT_EQ(fake::LoadedReferences(kDll), 0);

    // The next attempt starts over and succeeds.
    Api::SetCreateHookForTesting(nullptr);
    // Both sources of exceptions have to be removed before the retry. A hook left on
    // LoadLibraryExA would throw again, this time outside any handler of the settings load.
    if (c.platformCall != nullptr) fake::ClearHook(c.platformCall);
    // Goes to the client directly, because the settings record has already been loaded and a
    // second GetVorlogCfgData would not repeat the search.
    Api* api = Api::GetInstance("");
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(fake::LoadedReferences(kDll), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExceptionTest,
                         ::testing::Values(ExceptionCase{"AllocationFailure", &ThrowBadAlloc, nullptr},
                                           ExceptionCase{"MutexFailure", &ThrowMutexFailure, nullptr},
                                           ExceptionCase{"AllocationFailureInTheSearch", nullptr, "LoadLibraryExA"}),
                         [](const ::testing::TestParamInfo<ExceptionCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- The one client ----------------------------------------------------------------

TEST_F(SharedConfigTest, DirectoryIsJoinedWithOneSeparator) {
    const struct {
        const char* directory;
        std::string path;
    } cases[] = {
        {"C:\\Apps", std::string("C:\\Apps\\") + kDll},
        {"C:\\Apps\\", std::string("C:\\Apps\\") + kDll},
        {"C:/Apps/", std::string("C:/Apps/") + kDll},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.directory);
        // An existing client is returned whatever directory is passed, so it has to be released
        // before the next directory can take effect. In the first round there is no client yet,
        // and the release must cope with that.
        Api::ReleaseInstance();
        // Drops the loads of the previous round, otherwise the check for a single load would see
        // those as well.
        fake::ClearCallLog();
        fake::AddModule(c.path, Exports());
        ASSERT_NE(Api::GetInstance(c.directory), nullptr);
        EXPECT_THAT(LoadArgs(), ElementsAre("LoadLibraryA " + Quoted(c.path)));
        EXPECT_EQ(fake::LoadedReferences(c.path), 1);
        // The directory is remembered as it was given. For "C:\Apps" the separator is added to the
        // load path only, not to the stored text.
        EXPECT_EQ(Api::_strDllDirectory, c.directory);
        EXPECT_THAT(OpensOfModulesKey(), IsEmpty());
    }
}

TEST_F(SharedConfigTest, SecondCallWithAnotherDirectoryReturnsTheSameClient) {
    fake::AddModule(std::string("C:\\First\\") + kDll, Exports());
    fake::AddModule(std::string("C:\\Second\\") + kDll, Exports());
    Api* first = Api::GetInstance("C:\\First");
    ASSERT_NE(first, nullptr);
    // Clears the log after the first creation, so an empty list of loads below means that the
    // second call did not touch the loader.
    fake::ClearCallLog();

    EXPECT_EQ(Api::GetInstance("C:\\Second"), first);
    EXPECT_EQ(Api::_strDllDirectory, "C:\\First");
    EXPECT_THAT(LoadArgs(), IsEmpty());
    EXPECT_EQ(fake::LoadCount(std::string("C:\\Second\\") + kDll), 0);
}

// A failure must not be remembered. The first call finds nothing and returns null; once a library
// exists, the next call searches again and keeps the directory of the successful attempt, not that
// of the failed one.
TEST_F(SharedConfigTest, FailedCreationIsRetriedLater) {
    EXPECT_EQ(Api::GetInstance("C:\\First"), nullptr);
    EXPECT_EQ(Api::_pInstance.load(), nullptr);
    fake::AddModule(std::string("C:\\Second\\") + kDll, Exports());

    Api* api = Api::GetInstance("C:\\Second");
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(Api::_strDllDirectory, "C:\\Second");
    EXPECT_EQ(Api::GetInstance(""), api);
}

// Releasing must undo each part of the creation: the module reference, the client pointer, the
// module handle and the stored directory. The mutex has to be free as well, or the next
// GetInstance would wait forever.
TEST_F(SharedConfigTest, ReleaseInstanceUnloadsAndForgets) {
    fake::AddModule(std::string("C:\\Apps\\") + kDll, Exports());
    ASSERT_NE(Api::GetInstance("C:\\Apps"), nullptr);

    Api::ReleaseInstance();

    EXPECT_EQ(fake::UnloadCount(std::string("C:\\Apps\\") + kDll), 1);
    EXPECT_EQ(fake::LoadedReferences(std::string("C:\\Apps\\") + kDll), 0);
    EXPECT_EQ(Api::_pInstance.load(), nullptr);
    EXPECT_EQ(Api::_hNoltDll, nullptr);
    EXPECT_TRUE(Api::_strDllDirectory.empty());
    EXPECT_TRUE(MutexIsFree());
}

// Threads that meet a creation in progress wait for it and share its result.
TEST_F(SharedConfigTest, ConcurrentFirstCallsCreateOneClient) {
    fake::AddModule(kDll, Exports());
    fake::Gate gate;
    std::atomic<bool> first{true};
    fake::SetHook("LoadLibraryExA", [&] {
        // One thread stops inside the loader while it creates the client. Threads that reached
        // this call through a second creation would not be held, and would show up in the load
        // count.
        if (first.exchange(false)) gate.ArriveAndWait();
    });

    Api* results[6] = {};
    std::vector<std::thread> threads;
    threads.emplace_back([&] { results[0] = Api::GetInstance(""); });
    // The other threads start only after the first is known to be inside the loader, so they begin
    // while the creation is still in progress.
    ASSERT_TRUE(gate.WaitArrived());
    for (int i = 1; i < 6; ++i) threads.emplace_back([&, i] { results[i] = Api::GetInstance(""); });
    gate.Open();
    for (std::thread& t : threads) t.join();

    ASSERT_NE(results[0], nullptr);
    for (Api* r : results) EXPECT_EQ(r, results[0]);
    EXPECT_EQ(fake::LoadCount(kDll), 1);
    // One complete pass over the export table. A second creation would bring the number to 36,
    // even if the surplus client were thrown away afterwards.
    EXPECT_EQ(fake::CallCount("GetProcAddress"), 18);
}

// ---- The forwarding operations ------------------------------------------------------

TEST_F(SharedConfigTest, ForwardingPassesArgumentsAndResultsUnchanged) {
    fake::AddModule(kDll, Exports());
    Api* api = Api::GetInstance("");
    ASSERT_NE(api, nullptr);

    const struct {
        // Indices 2 and 5 are missing from the list because their exports are the scripted ones,
        // which do not go through Record. They are checked separately after the loop.
        int index;
        int32_t (*call)(Api*);
        // Each argument is the index times ten plus its position, such as 61 to 64 for index 6.
        // The numbers differ within a call and between calls, so swapped, dropped or repeated
        // arguments change the recorded list.
        std::vector<Word> args;
    } cases[] = {
        {0, [](Api* a) { return a->Init(); }, {}},
        {1, [](Api* a) { return a->IsCommonNoltLibraryFlowEnabled(11); }, {11}},
        {3, [](Api* a) { return a->IsAnalyticsEnabled(31, 32); }, {31, 32}},
        {4, [](Api* a) { return a->GetFeatureFlagBool(41, 42, 43); }, {41, 42, 43}},
        {6, [](Api* a) { return a->GetBoolSettingAttribute(61, 62, 63, 64); }, {61, 62, 63, 64}},
        {7, [](Api* a) { return a->GetIntSetting(71, 72, 73); }, {71, 72, 73}},
        {8, [](Api* a) { return a->GetIntSettingAttribute(81, 82, 83, 84); }, {81, 82, 83, 84}},
        {9, [](Api* a) { return a->GetStringSetting(91, 92, 93, 94); }, {91, 92, 93, 94}},
        {10, [](Api* a) { return a->GetStringSettingAttribute(101, 102, 103, 104, 105); }, {101, 102, 103, 104, 105}},
        {11, [](Api* a) { return a->GetJsonSetting(111, 112, 113, 114); }, {111, 112, 113, 114}},
        {12, [](Api* a) { return a->GetJsonSettingAttribute(121, 122, 123, 124, 125); }, {121, 122, 123, 124, 125}},
        {13, [](Api* a) { return a->GetAnySettingByPath(131, 132, 133, 134); }, {131, 132, 133, 134}},
        {14, [](Api* a) { return a->VerifyCertChainV2(141, 142); }, {141, 142}},
        {15, [](Api* a) { return a->AddHybridConfiguration(151, 152, 153, 154, 155, 156, 157); },
         {151, 152, 153, 154, 155, 156, 157}},
        {16, [](Api* a) { return a->RemoveConfiguration(161); }, {161}},
        {17, [](Api* a) { return a->CloseHandle(171); }, {171}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(kExportNames[c.index]);
        // Cleared in each round, so a call that reached no export cannot pass on the record left
        // by the one before it.
        g_seen = {};
        EXPECT_EQ(c.call(api), 1000 + c.index);
        EXPECT_EQ(g_seen.lastIndex, c.index);
        EXPECT_EQ(g_seen.args, c.args);
    }

    // A failing result together with a written value: both must reach the caller as they are. The
    // client neither turns 7 into a general error nor discards the 4; reading meaning into them is
    // left to the settings load.
    g_script = Setting(7, 4);
    int32_t value = 0;
    EXPECT_EQ(api->GetBoolSetting("Cat", "Name", &value), 7);
    EXPECT_EQ(value, 4);
    EXPECT_EQ(g_seen.category, "Cat");
    EXPECT_EQ(g_seen.name, "Name");
    // A negative result and a flag other than 0 or 1 show that the sign is kept and that the value
    // is not reduced to a yes or no at this level.
    g_script = Flag(-5, 6);
    int32_t flag = 0;
    EXPECT_EQ(api->IsQXAConfigManagerLdFeatureFlagEnabled(&flag), -5);
    EXPECT_EQ(flag, 6);
}

}  // namespace
}  // namespace vorlog
