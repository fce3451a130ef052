/* The C macros of vorlog/event.h, compiled as C: the field types come from _Generic. */
#include "vorlog/event.h"

#include <limits.h>
#include <stddef.h>
#include <stdbool.h>

int vorlog_test_c_field_evaluations;

static int Counted(int v) {
    ++vorlog_test_c_field_evaluations;
    return v;
}

void VorlogTestWriteCEvents(VorlogProvider* p) {
    const VorlogGuid g = {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
    const unsigned char raw[3] = {0xde, 0xad, 0x01};
    signed char i8 = -8;
    unsigned short u16 = 65535;
    long long i64 = -1234567890123LL;
    unsigned long long u64 = 18446744073709551615ULL;
    bool flag = true;
    float f = 0.5f;
    void* ptr = (void*)(uintptr_t)0x1000;
    VORLOG_EVENT(*p, "c.empty", VORLOG_LEVEL_INFORMATION);
    VORLOG_EVENT(*p, "c.ints", VORLOG_LEVEL_INFORMATION, "i8", i8, "u16", u16, "i32", Counted(-42), "i64", i64, "u64", u64);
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
