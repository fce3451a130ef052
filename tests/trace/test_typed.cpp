// Typed events: the C and C++ macros record named, typed fields; each file
// carries the schemas its events use, so a file decodes alone; the decoder
// refuses malformed schema records and shows fields that do not match their
// schema as raw bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <thread>
#include <tuple>
#include <utility>

#include "trace_support.h"
#include "vorlog/event.hpp"
#include "vorlog/traceformat/fields.h"
#include "vorlog/traceformat/format.h"

// ---- One set of field types and limits ------------------------------------------------
// The public headers, the C++ template and the file format each name the
// field types and the payload limit; every entry is compared here, so that a
// copy that drifts stops the build.
namespace {
namespace fmt = vorlog::trace::format;
using vorlog::detail::FieldTypeOf;

static_assert(VORLOG_FIELD_INT8 == fmt::kFieldInt8 && VORLOG_FIELD_UINT8 == fmt::kFieldUInt8);
static_assert(VORLOG_FIELD_INT16 == fmt::kFieldInt16 && VORLOG_FIELD_UINT16 == fmt::kFieldUInt16);
static_assert(VORLOG_FIELD_INT32 == fmt::kFieldInt32 && VORLOG_FIELD_UINT32 == fmt::kFieldUInt32);
static_assert(VORLOG_FIELD_INT64 == fmt::kFieldInt64 && VORLOG_FIELD_UINT64 == fmt::kFieldUInt64);
static_assert(VORLOG_FIELD_DOUBLE == fmt::kFieldDouble && VORLOG_FIELD_BOOL == fmt::kFieldBool);
static_assert(VORLOG_FIELD_STRING == fmt::kFieldString && VORLOG_FIELD_BYTES == fmt::kFieldBytes);
static_assert(VORLOG_FIELD_GUID == fmt::kFieldGuid && VORLOG_FIELD_POINTER == fmt::kFieldPointer);
static_assert(fmt::kFieldTypeLast == VORLOG_FIELD_POINTER, "a new type needs its line above");
static_assert(VORLOG_MAX_FIELDS == fmt::kMaxSchemaFields);
static_assert(VORLOG_MAX_EVENT_PAYLOAD == fmt::kMaxEventPayload);
static_assert(VORLOG_MAX_TYPED_FIELD_BYTES == fmt::kMaxTypedFieldBytes);

static_assert(FieldTypeOf<bool>() == fmt::kFieldBool);
static_assert(FieldTypeOf<char>() == fmt::kFieldInt8 || FieldTypeOf<char>() == fmt::kFieldUInt8);
static_assert(FieldTypeOf<signed char>() == fmt::kFieldInt8 && FieldTypeOf<unsigned char>() == fmt::kFieldUInt8);
static_assert(FieldTypeOf<short>() == fmt::kFieldInt16 && FieldTypeOf<unsigned short>() == fmt::kFieldUInt16);
static_assert(FieldTypeOf<int>() == fmt::kFieldInt32 && FieldTypeOf<unsigned>() == fmt::kFieldUInt32);
static_assert(FieldTypeOf<long>() == (sizeof(long) == 8 ? fmt::kFieldInt64 : fmt::kFieldInt32));
static_assert(FieldTypeOf<unsigned long>() == (sizeof(long) == 8 ? fmt::kFieldUInt64 : fmt::kFieldUInt32));
static_assert(FieldTypeOf<long long>() == fmt::kFieldInt64 && FieldTypeOf<unsigned long long>() == fmt::kFieldUInt64);
static_assert(FieldTypeOf<float>() == fmt::kFieldDouble && FieldTypeOf<double>() == fmt::kFieldDouble);
static_assert(FieldTypeOf<const char*>() == fmt::kFieldString && FieldTypeOf<char*>() == fmt::kFieldString);
static_assert(FieldTypeOf<std::string>() == fmt::kFieldString && FieldTypeOf<std::string_view>() == fmt::kFieldString);
static_assert(FieldTypeOf<char[8]>() == fmt::kFieldString);
static_assert(FieldTypeOf<VorlogBytes>() == fmt::kFieldBytes);
static_assert(FieldTypeOf<VorlogGuid>() == fmt::kFieldGuid && FieldTypeOf<const VorlogGuid*>() == fmt::kFieldGuid &&
              FieldTypeOf<VorlogGuid*>() == fmt::kFieldGuid);
static_assert(FieldTypeOf<void*>() == fmt::kFieldPointer && FieldTypeOf<const int*>() == fmt::kFieldPointer);
}  // namespace

extern "C" {
extern int vorlog_test_c_field_evaluations;
void VorlogTestWriteCEvents(VorlogProvider* p);
void VorlogTestWriteCEightFields(VorlogProvider* p);
}

namespace vorlog::trace::testing {
namespace {

using os::ControlTraceA;
using os::EnableTraceEx2;
using os::StartTraceA;

// A copy of one decoded event in plain values, usable after the file's bytes are gone. Fields are
// keyed by name, so their order in the schema is not kept and tests look them up by name.
struct TypedEvent {
    std::string file;
    std::string name;  // empty when the schema is missing
    std::uint8_t level = 0;
    std::uint8_t opcode = 0;
    std::uint32_t threadId = 0;
    std::map<std::string, std::string> fields;  // FieldText
    std::map<std::string, std::uint8_t> types;
};

// Reads the files in the order TraceFiles gives, decodes each by itself and appends its typed
// events, so the list runs through the files one after another. Untyped events are passed over.
// When results is given it receives one entry per file, which also tells the caller how many files
// there were.
std::vector<TypedEvent> TypedEvents(const std::string& dir, std::vector<TraceDecodeResult>* results = nullptr) {
    std::vector<TypedEvent> out;
    for (const std::string& path : TraceFiles(dir)) {
        // Lives for one turn of the loop, so whatever is kept from an event has to be copied into
        // strings and numbers.
        std::vector<std::uint8_t> bytes;
        std::string error;
        EXPECT_TRUE(ReadTraceFile(path, &bytes, &error)) << error;
        const TraceDecodeResult r = DecodeTrace(bytes.data(), bytes.size(), [&](const TraceEvent& e) {
            if (!e.typed) return;
            TypedEvent t;
            t.file = path;
            t.level = e.level;
            t.opcode = e.opcode;
            t.threadId = e.threadId;
            // An event without a schema is still added, with an empty name and no fields. A
            // missing schema therefore shows up in a name check and does not just lower the count.
            if (e.schema != nullptr) {
                t.name = e.schema->name;
                std::vector<FieldValue> values;
                std::string why;
                EXPECT_TRUE(DecodeFields(*e.schema, e.payload, e.payloadSize, &values, &why)) << why;
                for (const FieldValue& v : values) {
                    t.fields[v.field->name] = FieldText(v);
                    t.types[v.field->name] = v.field->type;
                }
            }
            out.push_back(std::move(t));
        });
        EXPECT_TRUE(r.clean()) << path;
        if (results != nullptr) results->push_back(r);
    }
    return out;
}

// Like the fixtures for untyped events, but the provider is a VorlogProvider, which the event
// macros take. It stays registered through the whole test, while the session exists only between
// Start and Stop, so a test can also write with the provider disabled.
class TypedTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(VorlogProviderRegister(&provider_, &guid_), 0u); }
    void TearDown() override {
        Stop();
        VorlogProviderUnregister(&provider_);
    }
    void Start(ULONG bufferKb = 0) {
        block_ = std::make_unique<PropertiesBlock>(dir_.path() + "/host-%d.etl", bufferKb);
        ASSERT_EQ(StartTraceA(&handle_, kLogger, block_->get()), ERROR_SUCCESS);
        const GUID g = ToGuid(guid_);
        // The keyword mask is 0 here, and the tests below expect their events to be recorded all
        // the same.
        ASSERT_EQ(EnableTraceEx2(handle_, &g, EVENT_CONTROL_CODE_ENABLE_PROVIDER, 5, 0, 0, 0, nullptr), ERROR_SUCCESS);
    }
    void Stop() {
        // Tests stop the session before they read its files, and TearDown calls this again; the
        // zero handle turns the second call into nothing.
        if (handle_ == 0) return;
        EXPECT_EQ(ControlTraceA(handle_, nullptr, block_->get(), EVENT_TRACE_CONTROL_STOP), ERROR_SUCCESS);
        handle_ = 0;
    }

    TempDir dir_;
    VorlogGuid guid_ = MakeGuid(0xB7);
    VorlogProvider provider_{};
    TRACEHANDLE handle_ = 0;
    std::unique_ptr<PropertiesBlock> block_;
};

TEST_F(TypedTest, CppFieldsRoundTripWithTheirDeducedTypes) {
    Start();
    // The last eight bytes are printed in two groups, so 9, 8 and then 7 to 2 become
    // "0908-070605040302" in the expected text.
    const VorlogGuid g{0xAABBCCDD, 0x0102, 0x0304, {9, 8, 7, 6, 5, 4, 3, 2}};
    // Begins with a zero byte, so a value treated as a C string would come out empty and not as
    // "00ff10".
    const std::uint8_t raw[] = {0x00, 0xff, 0x10};
    const std::string label = "with \"quotes\" and \xe2\x82\xac";
    // Only its address matters, as a pointer value that the test can print for itself.
    int local = 0;
    // Names and values alternate, and each value's C++ type decides the field's type. The braces
    // are needed for the narrow ones: a plain -128 would be an int.
    VORLOG_EVENT(provider_, "cpp.ints", VORLOG_LEVEL_INFORMATION, "i8", std::int8_t{-128}, "u8", std::uint8_t{255},
                 "i16", std::int16_t{-32768}, "u16", std::uint16_t{65535}, "i32", std::numeric_limits<std::int32_t>::min(),
                 "u32", std::numeric_limits<std::uint32_t>::max(), "i64", std::numeric_limits<std::int64_t>::min(),
                 "u64", std::numeric_limits<std::uint64_t>::max());
    VORLOG_EVENT(provider_, "cpp.misc", VORLOG_LEVEL_ERROR, "d", -2.5, "b", false, "s", label, "sv",
                 std::string_view("view"), "lit", "x", "bytes", (VorlogBytes{raw, sizeof raw}), "guid", g, "ptr",
                 static_cast<const void*>(&local));
    VORLOG_EVENT(provider_, "cpp.none", VORLOG_LEVEL_INFORMATION);
    Stop();

    const std::vector<TypedEvent> events = TypedEvents(dir_.path());
    ASSERT_EQ(events.size(), 3u);
    // Each value sits at an end of its type's range, where a wrong width or sign changes the text:
    // 255 read as a signed byte would give -1.
    const std::map<std::string, std::string> ints = {
        {"i8", "-128"}, {"u8", "255"}, {"i16", "-32768"}, {"u16", "65535"}, {"i32", "-2147483648"},
        {"u32", "4294967295"}, {"i64", "-9223372036854775808"}, {"u64", "18446744073709551615"}};
    EXPECT_EQ(events[0].name, "cpp.ints");
    EXPECT_EQ(events[0].fields, ints);
    // Checked apart from the text, because "-128" would read the same had it been stored in a
    // wider integer.
    EXPECT_EQ(events[0].types.at("i8"), format::kFieldInt8);
    EXPECT_EQ(events[0].types.at("u64"), format::kFieldUInt64);

    char ptr[32];
    // The address differs from run to run, so the expected text is built here, in lower-case hex
    // with a 0x prefix.
    std::snprintf(ptr, sizeof ptr, "0x%llx", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(&local)));
    const std::map<std::string, std::string> misc = {{"d", "-2.5"},
                                                     {"b", "false"},
                                                     {"s", "\"with \\\"quotes\\\" and \xe2\x82\xac\""},
                                                     {"sv", "\"view\""},
                                                     {"lit", "\"x\""},
                                                     {"bytes", "00ff10"},
                                                     {"guid", "aabbccdd-0102-0304-0908-070605040302"},
                                                     {"ptr", ptr}};
    EXPECT_EQ(events[1].name, "cpp.misc");
    EXPECT_EQ(events[1].level, VORLOG_LEVEL_ERROR);
    EXPECT_EQ(events[1].fields, misc);
    EXPECT_EQ(events[1].types.at("ptr"), format::kFieldPointer);
    EXPECT_EQ(events[2].name, "cpp.none");
    // An event without fields still carries a schema, from which its name comes.
    EXPECT_TRUE(events[2].fields.empty());
}

TEST_F(TypedTest, CMacrosRecordTheTypesOfTheirValues) {
    Start();
    // Writes four events, and the checks below go by their position.
    VorlogTestWriteCEvents(&provider_);
    Stop();
    const std::vector<TypedEvent> events = TypedEvents(dir_.path());
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].name, "c.empty");
    EXPECT_EQ(events[1].fields, (std::map<std::string, std::string>{
                                    {"i8", "-8"}, {"u16", "65535"}, {"i32", "-42"}, {"i64", "-1234567890123"},
                                    {"u64", "18446744073709551615"}}));
    // The type has to follow the C value's own type, which the text "-8" alone could not show.
    EXPECT_EQ(events[1].types.at("i8"), format::kFieldInt8);
    EXPECT_EQ(events[1].types.at("u16"), format::kFieldUInt16);
    EXPECT_EQ(events[1].types.at("i64"), format::kFieldInt64);
    EXPECT_EQ(events[2].fields, (std::map<std::string, std::string>{{"flag", "true"},
                                                                   {"f", "0.5"},
                                                                   {"s", "\"h\xc3\xa9llo\""},
                                                                   {"b", "dead01"},
                                                                   {"g", "11223344-5566-7788-0102-030405060708"},
                                                                   {"p", "0x1000"}}));
    EXPECT_EQ(events[2].types.at("flag"), format::kFieldBool);
    EXPECT_EQ(events[3].name, "c.span");
    EXPECT_EQ(events[3].opcode, VORLOG_OPCODE_START);
    EXPECT_EQ(events[3].types.at("n"), format::kFieldUInt32);
}

// The widest C macro, with the C types the other C events leave out: every
// one of its fields reaches the file in its place, with its type.
TEST_F(TypedTest, TheEightFieldCMacroRecordsEveryField) {
    Start();
    VorlogTestWriteCEightFields(&provider_);
    Stop();
    const std::vector<TypedEvent> events = TypedEvents(dir_.path());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "c.eight");
    const bool longIs64 = sizeof(long) == 8;
    EXPECT_EQ(events[0].fields,
              (std::map<std::string, std::string>{{"uc", "200"},
                                                  {"sh", "-300"},
                                                  {"l", longIs64 ? "-5000000000" : "-50000000"},
                                                  {"ul", longIs64 ? "18446744073709551615" : "4294967295"},
                                                  {"null", "\"\""},
                                                  {"c", "65"},
                                                  {"d", "-0.25"},
                                                  {"last", "\"end\""}}));
    const std::map<std::string, std::uint8_t> types = {
        {"uc", format::kFieldUInt8},
        {"sh", format::kFieldInt16},
        {"l", longIs64 ? format::kFieldInt64 : format::kFieldInt32},
        {"ul", longIs64 ? format::kFieldUInt64 : format::kFieldUInt32},
        {"null", format::kFieldString},
        {"c", format::kFieldInt8},
        {"d", format::kFieldDouble},
        {"last", format::kFieldString}};
    EXPECT_EQ(events[0].types, types);
}

TEST_F(TypedTest, DisabledEventsDoNotEvaluateTheirFields) {
    // The counter is global to the process and other tests call the same C function, so it is
    // reset here first.
    vorlog_test_c_field_evaluations = 0;
    VorlogTestWriteCEvents(&provider_);  // no session: the provider is disabled
    EXPECT_EQ(vorlog_test_c_field_evaluations, 0);
    Start();
    VorlogTestWriteCEvents(&provider_);
    // Exactly 1, not just more than 0: an enabled event evaluates its field once, and the disabled
    // call before added nothing.
    EXPECT_EQ(vorlog_test_c_field_evaluations, 1);
}

// Every file of a rolling session names the schemas of its own events, also
// when another thread wrote the schema record into its block.
TEST_F(TypedTest, EveryFileDecodesAloneAcrossRollsAndThreads) {
    // With buffers of only 4 KB the threads move on to new blocks often, so a schema record and
    // the events that use it can end up in blocks of different threads.
    Start(4);
    constexpr int kThreads = 3;
    constexpr int kPerThread = 25000;  // about 4 MB: several 1 MB files
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            // Each thread has its own letter, thread 0 writing 32 times 'a', so the payloads
            // differ while the schema is the same.
            const std::string text(32, static_cast<char>('a' + t));
            for (int i = 0; i < kPerThread; ++i) {
                VORLOG_EVENT(provider_, "work.done", VORLOG_LEVEL_INFORMATION, "item", i, "label", text);
            }
        });
    }
    for (auto& th : threads) th.join();
    Stop();

    std::vector<TraceDecodeResult> results;
    const std::vector<TypedEvent> events = TypedEvents(dir_.path(), &results);
    // With fewer files the session would hardly have rolled, and the checks below would say little
    // about files decoding alone.
    ASSERT_GE(results.size(), 3u) << "the session did not roll";
    EXPECT_EQ(events.size(), static_cast<std::size_t>(kThreads * kPerThread));
    // Holds the next item expected from each thread; a thread seen for the first time starts at 0.
    // Threads may interleave freely, but each must show 0, 1, 2 and so on up to 24999, across file
    // borders too, which relies on the files being read in order.
    std::map<std::uint32_t, int> next;
    for (const TypedEvent& e : events) {
        ASSERT_EQ(e.name, "work.done") << e.file;
        // Per thread, the items come in order.
        EXPECT_EQ(e.fields.at("item"), std::to_string(next[e.threadId]++));
    }
    // There is one kind of event, so each file must count one schema, no matter that three threads
    // used it.
    for (const TraceDecodeResult& r : results) EXPECT_EQ(r.schemas, 1u);
}

// The id stands for the content of a schema, not for its address or name. Registering the same
// schema twice gives one id, and changing a single field type under the same name gives another.
TEST(SchemaRegisterTest, SameContentSameIdAndMalformedSchemasRefused) {
    const char* names[] = {"a", "b"};
    const std::uint8_t types[] = {VORLOG_FIELD_INT32, VORLOG_FIELD_STRING};
    const VorlogEventSchema s{"reg.same", 2, names, types};
    std::uint32_t id1 = 0, id2 = 0, id3 = 0;
    ASSERT_EQ(VorlogEventSchemaRegister(&s, &id1), 0u);
    ASSERT_EQ(VorlogEventSchemaRegister(&s, &id2), 0u);
    EXPECT_NE(id1, 0u);
    EXPECT_EQ(id1, id2);
    // Differs from the first schema only in the type of field "a".
    const std::uint8_t other[] = {VORLOG_FIELD_INT64, VORLOG_FIELD_STRING};
    const VorlogEventSchema s2{"reg.same", 2, names, other};
    ASSERT_EQ(VorlogEventSchemaRegister(&s2, &id3), 0u);
    EXPECT_NE(id3, id1);

    const std::string longName(256, 'n');
    const char* emptyName[] = {""};
    const std::uint8_t badType[] = {99};
    const std::uint8_t oneType[] = {VORLOG_FIELD_BOOL};
    // Each entry breaks one rule. The last one claims more fields than its arrays hold, as names
    // and types have two entries each, so the count has to be refused before the arrays are read.
    const struct {
        const char* what;
        VorlogEventSchema schema;
    } bad[] = {
        {"no name", {nullptr, 0, nullptr, nullptr}},
        {"empty name", {"", 0, nullptr, nullptr}},
        {"name too long", {longName.c_str(), 0, nullptr, nullptr}},
        {"fields without names", {"x", 1, nullptr, oneType}},
        {"empty field name", {"x", 1, emptyName, oneType}},
        {"unknown type", {"x", 1, names, badType}},
        {"too many fields", {"x", VORLOG_MAX_FIELDS + 1, names, types}},
    };
    for (const auto& b : bad) {
        std::uint32_t id = 0;
        EXPECT_EQ(VorlogEventSchemaRegister(&b.schema, &id), VORLOG_ERROR_INVALID_PARAMETER) << b.what;
    }
    VorlogEventDescriptor d{};
    // The schema id is a registered one, so the error can only come from the zero handle.
    EXPECT_EQ(VorlogEventWriteTyped(0, &d, id1, 0, nullptr), VORLOG_ERROR_INVALID_HANDLE);
}

// A schema at the field limit, with fields of several types, written through
// the C++ macro's template into a file and decoded from it.
constexpr std::size_t kWidest = VORLOG_MAX_FIELDS;
static_assert(kWidest == 32);

const char* WideName(std::size_t i) {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> v;
        for (std::size_t k = 0; k <= kWidest; ++k) v.push_back("f" + std::to_string(k));
        return v;
    }();
    return names.at(i).c_str();
}

template <std::size_t I>
auto WideValue() {
    if constexpr (I % 3 == 0) {
        return static_cast<std::int16_t>(-static_cast<int>(I) - 1);
    } else if constexpr (I % 3 == 1) {
        return std::uint64_t{1} << (I + 30);
    } else {
        return std::string(I, 'w');
    }
}

std::string WideText(std::size_t i) {
    if (i % 3 == 0) return std::to_string(-static_cast<int>(i) - 1);
    if (i % 3 == 1) return std::to_string(std::uint64_t{1} << (i + 30));
    return "\"" + std::string(i, 'w') + "\"";
}

template <std::size_t... I>
std::uint32_t WriteWidest(const VorlogProvider& p, std::index_sequence<I...>) {
    static std::uint32_t site = 0;
    const auto pairs = std::tuple_cat(std::make_tuple(WideName(I), WideValue<I>())...);
    return std::apply(
        [&](const auto&... a) {
            return vorlog::WriteEvent(p, &site, "wide", VORLOG_LEVEL_INFORMATION, VORLOG_OPCODE_INFO, a...);
        },
        pairs);
}

TEST_F(TypedTest, ASchemaAtTheFieldLimitRoundTripsThroughAFile) {
    Start();
    ASSERT_EQ(WriteWidest(provider_, std::make_index_sequence<kWidest>()), 0u);
    Stop();
    std::vector<TraceDecodeResult> results;
    const std::vector<TypedEvent> events = TypedEvents(dir_.path(), &results);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "wide");
    std::map<std::string, std::string> want;
    for (std::size_t i = 0; i < kWidest; ++i) want[WideName(i)] = WideText(i);
    EXPECT_EQ(events[0].fields, want);
    EXPECT_EQ(events[0].types.at("f30"), format::kFieldInt16);
    EXPECT_EQ(events[0].types.at("f31"), format::kFieldUInt64);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].schemas, 1u);

    // The tool shows the last field too.
    const ToolRun r = Vorlogctl(dir_.path(), "dump " + TraceFiles(dir_.path()).at(0));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find(" f31=" + WideText(31)), std::string::npos) << r.out;
}

// One field past the limit is refused where a schema is registered, encoded
// and parsed, with every field well formed.
TEST(SchemaRegisterTest, OneFieldPastTheLimitIsRefusedEverywhere) {
    std::vector<const char*> names;
    std::vector<std::uint8_t> types;
    EventSchema schema;
    schema.id = 5;
    schema.name = "over";
    for (std::size_t i = 0; i <= kWidest; ++i) {
        names.push_back(WideName(i));
        types.push_back(VORLOG_FIELD_UINT32);
        schema.fields.push_back({format::kFieldUInt32, WideName(i)});
    }
    std::uint32_t id = 0;
    const VorlogEventSchema atLimit{"at.limit", static_cast<std::uint32_t>(kWidest), names.data(), types.data()};
    EXPECT_EQ(VorlogEventSchemaRegister(&atLimit, &id), 0u);
    EXPECT_NE(id, 0u);
    const VorlogEventSchema over{"over.limit", static_cast<std::uint32_t>(kWidest + 1), names.data(), types.data()};
    EXPECT_EQ(VorlogEventSchemaRegister(&over, &id), VORLOG_ERROR_INVALID_PARAMETER);

    std::vector<std::uint8_t> body;
    EXPECT_FALSE(EncodeSchema(schema, &body));
    schema.fields.pop_back();
    ASSERT_TRUE(EncodeSchema(schema, &body));
    EventSchema back;
    std::string why;
    ASSERT_TRUE(ParseSchema(body.data(), body.size(), &back, &why)) << why;
    EXPECT_EQ(back.fields.size(), kWidest);
    // The same body with a well-formed 33rd field and its count.
    const std::string extra = WideName(kWidest);
    body.push_back(format::kFieldUInt32);
    body.push_back(static_cast<std::uint8_t>(extra.size()));
    body.insert(body.end(), extra.begin(), extra.end());
    body[offsetof(format::SchemaHead, fieldCount)] = static_cast<std::uint8_t>(kWidest + 1);
    EXPECT_FALSE(ParseSchema(body.data(), body.size(), &back, &why));
}

TEST_F(TypedTest, AnUnknownSchemaIdIsRefused) {
    Start();
    VorlogEventDescriptor d{};
    // Registration gives out nonzero ids, so 0 can never name a schema; the next call tries a
    // nonzero id that was not given out.
    EXPECT_EQ(VorlogEventWriteTyped(provider_.Handle, &d, 0, 0, nullptr), VORLOG_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(VorlogEventWriteTyped(provider_.Handle, &d, 0x7FFFFFFF, 0, nullptr), VORLOG_ERROR_INVALID_PARAMETER);
}

// ---- Decoder ---------------------------------------------------------------

TEST(SchemaDecodeTest, MalformedSchemaBodiesAreRefused) {
    EventSchema s;
    s.id = 7;
    s.name = "ev";
    s.fields = {{format::kFieldInt32, "x"}, {format::kFieldString, "label"}};
    std::vector<std::uint8_t> body;
    // The intact body has to parse first; otherwise the refusals below could have a cause other
    // than the damage.
    ASSERT_TRUE(EncodeSchema(s, &body));
    EventSchema back;
    std::string why;
    ASSERT_TRUE(ParseSchema(body.data(), body.size(), &back, &why)) << why;
    EXPECT_EQ(back.name, "ev");
    ASSERT_EQ(back.fields.size(), 2u);
    EXPECT_EQ(back.fields[1].name, "label");

    struct Case {
        const char* what;
        std::function<void(std::vector<std::uint8_t>&)> damage;
    };
    // The offsets follow the body's layout: the id in bytes 0 to 3, the field count at byte 4, the
    // names after an 8-byte head. The event's name "ev" takes bytes 8 and 9, so byte 10, written
    // as 8 + 2, is the first field's type.
    const Case cases[] = {
        {"cut inside the head", [](auto& b) { b.resize(5); }},
        {"cut inside a name", [](auto& b) { b.pop_back(); }},
        {"a byte too many", [](auto& b) { b.push_back(0); }},
        {"id 0", [](auto& b) { std::fill(b.begin(), b.begin() + 4, 0); }},
        {"unknown field type", [](auto& b) { b[8 + 2] = 0xEE; }},
        {"field count past the limit", [](auto& b) { b[4] = 33; }},
    };
    for (const Case& c : cases) {
        // Every case damages a fresh copy, so the defects do not add up.
        std::vector<std::uint8_t> d = body;
        c.damage(d);
        EXPECT_FALSE(ParseSchema(d.data(), d.size(), &back, &why)) << c.what;
    }
}

TEST(SchemaDecodeTest, FieldsThatDoNotMatchTheirSchemaAreReported) {
    EventSchema s;
    s.id = 1;
    s.name = "ev";
    s.fields = {{format::kFieldUInt16, "n"}, {format::kFieldString, "s"}};
    // Two little-endian bytes 2A 00 give 42 for "n"; then 02 00 is the string's length, followed
    // by its two characters.
    const std::uint8_t good[] = {0x2A, 0x00, 0x02, 0x00, 'h', 'i'};
    std::vector<FieldValue> v;
    std::string why;
    ASSERT_TRUE(DecodeFields(s, good, sizeof good, &v, &why)) << why;
    EXPECT_EQ(FieldText(v[0]), "42");
    EXPECT_EQ(FieldText(v[1]), "\"hi\"");
    EXPECT_FALSE(DecodeFields(s, good, sizeof good - 1, &v, &why));  // the string runs past the end
    // One byte is not even enough for the 16-bit number.
    EXPECT_FALSE(DecodeFields(s, good, 1, &v, &why));
    // Both fields are complete here, the string with length 0, but one byte is left over. A
    // payload has to be used up exactly.
    const std::uint8_t extra[] = {0x2A, 0x00, 0x00, 0x00, 0xFF};
    EXPECT_FALSE(DecodeFields(s, extra, sizeof extra, &v, &why));
}

// A double prints as the shortest text that reads back to the same value.
TEST(SchemaDecodeTest, DoublesPrintShortestTextThatReadsBackTheSameValue) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {0.1, "0.1"},
        {1.0 / 3.0, "0.3333333333333333"},
        {1e300, "1e+300"},
        {-0.0, "-0"},
        {5e-324, "5e-324"},  // the smallest subnormal
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {42.0, "42"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    EventField f{format::kFieldDouble, "d"};
    for (const auto& c : cases) {
        FieldValue v;
        v.field = &f;
        v.d = c.value;
        const std::string text = FieldText(v);
        EXPECT_EQ(text, c.text);
        if (std::isfinite(c.value)) {
            const double back = std::strtod(text.c_str(), nullptr);
            EXPECT_EQ(std::memcmp(&back, &c.value, sizeof back), 0) << text << " reads back to another value";
        }
    }
}

// C3 announces a two-byte character, but 'b' follows, so C3 alone is replaced and 'b' is kept. ED
// A0 80 would be a surrogate, which UTF-8 forbids, and each of its three bytes is replaced. E2 82
// AC is valid and passes unchanged.
TEST(SchemaDecodeTest, InvalidUtf8BecomesReplacementCharacters) {
    EventField f{format::kFieldString, "s"};
    const std::uint8_t bytes[] = {'a', 0xC3, 'b', 0xED, 0xA0, 0x80, 0xE2, 0x82, 0xAC};
    FieldValue v;
    // The value only points at the field and the bytes, so both must outlive it. The size is given
    // separately, and data starts at the text itself, without a length in front.
    v.field = &f;
    v.data = bytes;
    v.size = sizeof bytes;
    // The literal is split before "b" because b is a hex digit and would otherwise be read as part
    // of the escape \xBD.
    EXPECT_EQ(FieldUtf8(v), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xE2\x82\xAC");
}

}  // namespace
}  // namespace vorlog::trace::testing
