/* The C macros of vorlog/event.h, compiled as C: the field types come from _Generic. */
#include "vorlog/event.h"

#include <limits.h>
#include <stddef.h>
#include <stdbool.h>

/* Every entry of the C macro's type map against the numbers the format
 * defines (the C++ side checks those against the format itself). */
#define VORLOG__EXPECT(type, field) _Static_assert(VORLOG__TYPE((type){0}) == (field), #type)
VORLOG__EXPECT(_Bool, VORLOG_FIELD_BOOL);
VORLOG__EXPECT(char, VORLOG_FIELD_INT8);
VORLOG__EXPECT(signed char, VORLOG_FIELD_INT8);
VORLOG__EXPECT(unsigned char, VORLOG_FIELD_UINT8);
VORLOG__EXPECT(short, VORLOG_FIELD_INT16);
VORLOG__EXPECT(unsigned short, VORLOG_FIELD_UINT16);
VORLOG__EXPECT(int, VORLOG_FIELD_INT32);
VORLOG__EXPECT(unsigned int, VORLOG_FIELD_UINT32);
VORLOG__EXPECT(long, sizeof(long) == 8 ? VORLOG_FIELD_INT64 : VORLOG_FIELD_INT32);
VORLOG__EXPECT(unsigned long, sizeof(long) == 8 ? VORLOG_FIELD_UINT64 : VORLOG_FIELD_UINT32);
VORLOG__EXPECT(long long, VORLOG_FIELD_INT64);
VORLOG__EXPECT(unsigned long long, VORLOG_FIELD_UINT64);
VORLOG__EXPECT(float, VORLOG_FIELD_DOUBLE);
VORLOG__EXPECT(double, VORLOG_FIELD_DOUBLE);
typedef char* VorlogTestCharP;
typedef const char* VorlogTestConstCharP;
typedef void* VorlogTestVoidP;
typedef const void* VorlogTestConstVoidP;
typedef VorlogGuid* VorlogTestGuidP;
typedef const VorlogGuid* VorlogTestConstGuidP;
VORLOG__EXPECT(VorlogTestCharP, VORLOG_FIELD_STRING);
VORLOG__EXPECT(VorlogTestConstCharP, VORLOG_FIELD_STRING);
VORLOG__EXPECT(VorlogTestVoidP, VORLOG_FIELD_POINTER);
VORLOG__EXPECT(VorlogTestConstVoidP, VORLOG_FIELD_POINTER);
VORLOG__EXPECT(VorlogTestGuidP, VORLOG_FIELD_GUID);
VORLOG__EXPECT(VorlogTestConstGuidP, VORLOG_FIELD_GUID);
_Static_assert(VORLOG__TYPE(VORLOG_BYTES("", 0)) == VORLOG_FIELD_BYTES, "VorlogBytes");

int vorlog_test_c_field_evaluations;

/* Raises the counter each time it is evaluated, so a macro that expands its argument twice shows
   up as a count of 2. */
static int Counted(int v) {
    ++vorlog_test_c_field_evaluations;
    return v;
}

void VorlogTestWriteCEvents(VorlogProvider* p) {
    const VorlogGuid g = {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
    const unsigned char raw[3] = {0xde, 0xad, 0x01};
    /* The values sit at or near type limits: 65535 and 18446744073709551615 are the largest 16-bit
       and 64-bit unsigned values, so a narrowed or signed field would change them. */
    signed char i8 = -8;
    unsigned short u16 = 65535;
    long long i64 = -1234567890123LL;
    unsigned long long u64 = 18446744073709551615ULL;
    bool flag = true;
    float f = 0.5f;
    void* ptr = (void*)(uintptr_t)0x1000;
    VORLOG_EVENT(*p, "c.empty", VORLOG_LEVEL_INFORMATION);
    VORLOG_EVENT(*p, "c.ints", VORLOG_LEVEL_INFORMATION, "i8", i8, "u16", u16, "i32", Counted(-42), "i64", i64, "u64", u64);
    /* The hex escape ends at "l", which is no hex digit, so the string is "h", two bytes, "llo". */
    VORLOG_EVENT(*p, "c.misc", VORLOG_LEVEL_WARNING, "flag", flag, "f", f, "s", "h\xc3\xa9llo", "b", VORLOG_BYTES(raw, 3),
                 "g", &g, "p", ptr);
    VORLOG_EVENT_OPCODE(*p, VORLOG_OPCODE_START, "c.span", VORLOG_LEVEL_VERBOSE, "n", 1u);
}

/* The widest macro, with the C types the events above leave out. */
void VorlogTestWriteCEightFields(VorlogProvider* p) {
    unsigned char uc = 200;
    short sh = -300;
    long l = sizeof(long) == 8 ? (long)-5000000000LL : -50000000L;
    unsigned long ul = ULONG_MAX;
    char* none = NULL;
    char c = 'A';
    double d = -0.25;
    VORLOG_EVENT(*p, "c.eight", VORLOG_LEVEL_INFORMATION, "uc", uc, "sh", sh, "l", l, "ul", ul, "null", none, "c", c,
                 "d", d, "last", "end");
}
