/* A program of someone else's project that uses an installed vorlog, in C:
 * starts the session, (on Linux) records a numbered run of events from its
 * own provider, flushes and stops. Prints each result and, on Linux, its
 * process id so that the caller can find its trace files.
 *
 *   vorlog_consumer [EVENTS]       default 1000
 *
 * Exit status: 0 when every call succeeded, 3 when tracing is disabled by
 * configuration, 1 on any failure. */
#include <stdio.h>
#include <stdlib.h>

#include <vorlog/version.h>
#include <vorlog/vorlog.h>
#if !defined(_WIN32)
#include <unistd.h>

#include <vorlog/provider.h>
#endif

/* {3b0c5e7d-1f29-4a6b-8c3d-5e7f9a1b2c4d} */
static const VorlogGuid kProvider = {0x3b0c5e7d, 0x1f29, 0x4a6b, {0x8c, 0x3d, 0x5e, 0x7f, 0x9a, 0x1b, 0x2c, 0x4d}};

static int Check(const char* what, int32_t hr) {
    printf("%-24s -> 0x%08X\n", what, (unsigned)hr);
    return hr == 0;
}

int main(int argc, char** argv) {
    const unsigned long events = argc > 1 ? strtoul(argv[1], NULL, 10) : 1000;
    int ok = 1;

    printf("consumer of vorlog %s\n", VORLOG_VERSION_STRING);
    const int32_t started = HvnVorlogStart();
    if (started == VORLOG_S_TRACING_DISABLED) {
        printf("HvnVorlogStart           -> 0x%08X (tracing disabled by configuration)\n", (unsigned)started);
        return 3;
    }
    ok &= Check("HvnVorlogStart", started);
    ok &= Check("HvnVorlogEnableProvider", HvnVorlogEnableProvider(kProvider));
#if !defined(_WIN32)
    printf("process %ld\n", (long)getpid());
    VorlogRegHandle provider = 0;
    ok &= Check("VorlogEventRegister", (int32_t)VorlogEventRegister(&kProvider, NULL, NULL, &provider));
    VorlogEventDescriptor d = {0};
    d.Id = 7;
    d.Level = VORLOG_LEVEL_INFORMATION;
    unsigned long written = 0;
    for (unsigned long i = 0; i < events; ++i) {
        const uint32_t n = (uint32_t)i;
        VorlogEventDataDescriptor data;
        VorlogEventDataDescCreate(&data, &n, sizeof n);
        if (VorlogEventWrite(provider, &d, 1, &data) == 0) ++written;
    }
    printf("wrote %lu of %lu events\n", written, events);
    if (written != events) ok = 0;
#else
    (void)events;
#endif
    ok &= Check("HvnVorlogFlush", HvnVorlogFlush());
    ok &= Check("HvnVorlogStop", HvnVorlogStop());
#if !defined(_WIN32)
    VorlogEventUnregister(provider);
#endif
    return ok ? 0 : 1;
}
