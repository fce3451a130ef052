/* vorlog: a continuous diagnostic trace of the process that loads it.
 *
 * Five exports, the same on Windows (vorlog.dll, ordinals 1 to 5) and on
 * Linux (libvorlog.so). Every export returns a 32-bit HRESULT: 0 on success,
 * VORLOG_S_TRACING_DISABLED when tracing is switched off by configuration,
 * a negative value on failure. Every step is reported as one line on the
 * debugger output (on Linux: `vorlogctl dbgview`).
 */
#ifndef VORLOG_VORLOG_H
#define VORLOG_VORLOG_H

#include <stdint.h>

#if defined(_WIN32)
#define VORLOG_CALL __cdecl
#if defined(VORLOG_BUILDING_LIBRARY)
#define VORLOG_API
#else
#define VORLOG_API __declspec(dllimport)
#endif
#else
#define VORLOG_CALL
#define VORLOG_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The layout of a Windows GUID. */
typedef struct VorlogGuid {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
} VorlogGuid;

/* Returned by every export while tracing is disabled; nothing was done. */
#define VORLOG_S_TRACING_DISABLED ((int32_t)0x20040001)

/* Enables the provider on the running session with the configured level and
 * the low 32 keyword bits. Call once per provider after a start. */
VORLOG_API int32_t VORLOG_CALL HvnVorlogEnableProvider(VorlogGuid providerId);

/* Writes the session's buffers out to the current trace file. */
VORLOG_API int32_t VORLOG_CALL HvnVorlogFlush(void);

/* Starts the session below the temporary-files folder; same as HvnVorlogStart2(0).
 * A start while a session runs returns 0 and changes nothing.
 * In a child made by fork() no session runs, although the child inherits the
 * parent's memory: the child's first start takes down what the parent's
 * start left in it and starts a session of the child's own (files named with
 * the child's process id); the parent's session is not touched. Until then
 * the child's events are not recorded, and a stop returns the trace
 * facility's answer that this process has no session (0x80071069).
 * On Linux a start fails with 0x800700DF (ERROR_FILE_TOO_LARGE) when the
 * file-size limit (RLIMIT_FSIZE) leaves no room for the session's files. */
VORLOG_API int32_t VORLOG_CALL HvnVorlogStart(void);

/* Starts the session; a non-zero flag places the trace directory below the
 * 32-bit program-files folder instead of the temporary-files folder. */
VORLOG_API int32_t VORLOG_CALL HvnVorlogStart2(int32_t useProgramFilesRoot);

/* Stops the session and releases everything the start created. */
VORLOG_API int32_t VORLOG_CALL HvnVorlogStop(void);

#ifdef __cplusplus
}
#endif

#endif /* VORLOG_VORLOG_H */
