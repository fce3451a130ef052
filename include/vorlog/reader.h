/* vorlog trace reader (Linux): reads the trace files the library writes,
 * raw and typed events alike, without the library's internal sources.
 *
 *   VorlogTraceReader* r;
 *   if (VorlogTraceOpen(path, &r) == 0) {
 *       VorlogTraceEvent e;
 *       while (VorlogTraceNext(r, &e) == 0) { ... VorlogTraceGetField(r, i, &f) ... }
 *       VorlogTraceClose(r);
 *   }
 *
 * A file is checked whole when it is opened and then read a block at a time,
 * so a file of any size is read in bounded memory; its events come in time
 * order. Damage does not stop the decode: VorlogTraceGetInfo counts the
 * problems and VorlogTraceGetProblem describes each. A file still being
 * written shows the blocks its writer has completed, never a part of one.
 * An event's payload and its fields' data stay valid until the next
 * VorlogTraceNext (copy what you keep); names until the reader is closed.
 *
 * Events a session could not record leave a gap in their thread's sequence
 * numbers and a loss where the gap is: VorlogTraceNext skips the losses,
 * VorlogTraceNextRecord gives them in their place among the events.
 *
 * Results are Windows error codes: 0 success, VORLOG_ERROR_* otherwise.
 */
#ifndef VORLOG_READER_H
#define VORLOG_READER_H

#if !defined(__cplusplus) && (!defined(__STDC_VERSION__) || __STDC_VERSION__ < 199901L)
#error "vorlog/reader.h needs C99 or later: compile with -std=c99 or a later standard"
#else /* the rest of the header */

#include <stddef.h>
#include <stdint.h>

#include "vorlog/provider.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VORLOG_ERROR_FILE_NOT_FOUND 2u
#define VORLOG_ERROR_INVALID_DATA 13u     /* not a trace file, or a version this reader does not know */
#define VORLOG_ERROR_NO_MORE_ITEMS 259u   /* after the last event, field or problem */
#define VORLOG_ERROR_INSUFFICIENT_BUFFER 122u

typedef struct VorlogTraceReader VorlogTraceReader;

typedef struct VorlogTraceFileInfo {
    uint16_t VersionMajor;
    uint16_t VersionMinor;
    uint32_t FileNumber;
    uint32_t ProcessId;
    uint32_t EventsLost;        /* by the session, as the file records them */
    uint64_t SessionStartNs;    /* wall clock, ns since 1970 UTC */
    uint64_t Events;
    uint64_t MissingSequences;  /* events absent and not accounted for */
    uint32_t Problems;          /* see VorlogTraceGetProblem */
    char LoggerName[32];
} VorlogTraceFileInfo;

typedef struct VorlogTraceEvent {
    uint64_t TimeNs;  /* wall clock, ns since 1970 UTC */
    uint32_t ProcessId;
    uint32_t ThreadId;
    uint64_t Sequence;  /* per thread: 0, 1, 2, ... with gaps where events were lost */
    VorlogGuid Provider;
    VorlogEventDescriptor Descriptor;
    const uint8_t* Payload; /* a typed event: its fields' bytes */
    uint32_t PayloadSize;
    uint32_t Typed;         /* non-zero for a typed event (vorlog/event.h) */
    const char* Name;       /* a typed event's name; NULL for raw events and unknown schemas */
    uint32_t FieldCount;    /* 0 when the fields do not match the schema */
} VorlogTraceEvent;

typedef struct VorlogTraceField {
    const char* Name;
    uint8_t Type;          /* VORLOG_FIELD_* of vorlog/event.h */
    int64_t Int;           /* signed integers and bool */
    uint64_t UInt;         /* unsigned integers and pointers */
    double Double;
    const uint8_t* Data;   /* string (UTF-8, not terminated), bytes, GUID */
    uint32_t Size;
} VorlogTraceField;

/* Events of one thread that the session could not record. */
typedef struct VorlogTraceLoss {
    uint64_t TimeNs;         /* when the writer recorded the loss, the end of the span: its place in time order */
    uint64_t BeginNs;        /* the thread's last event before the gap in this file; 0 when the file holds none */
    uint32_t ProcessId;
    uint32_t ThreadId;
    uint64_t FirstSequence;  /* the missing events are FirstSequence .. FirstSequence + Count - 1 */
    uint32_t Count;
} VorlogTraceLoss;

#define VORLOG_TRACE_RECORD_EVENT 1u
#define VORLOG_TRACE_RECORD_LOSS 2u

VORLOG_API uint32_t VorlogTraceOpen(const char* Path, VorlogTraceReader** Reader);
VORLOG_API uint32_t VorlogTraceGetInfo(VorlogTraceReader* Reader, VorlogTraceFileInfo* Info);
/* The next event; VORLOG_ERROR_NO_MORE_ITEMS after the last. */
VORLOG_API uint32_t VorlogTraceNext(VorlogTraceReader* Reader, VorlogTraceEvent* Event);
/* The next record in time order, an event or a loss: *Kind is
 * VORLOG_TRACE_RECORD_EVENT (*Event is filled, its fields as after
 * VorlogTraceNext) or VORLOG_TRACE_RECORD_LOSS (*Loss is filled);
 * VORLOG_ERROR_NO_MORE_ITEMS after the last. It and VorlogTraceNext may be
 * mixed on one reader: each takes the next record it gives. */
VORLOG_API uint32_t VorlogTraceNextRecord(VorlogTraceReader* Reader, uint32_t* Kind, VorlogTraceEvent* Event,
                                          VorlogTraceLoss* Loss);
/* *Live is non-zero when a writer still held the file when it was opened:
 * the blocks it completes later show in a reader opened later. */
VORLOG_API uint32_t VorlogTraceIsLive(VorlogTraceReader* Reader, uint32_t* Live);
/* Field Index of the event VorlogTraceNext or VorlogTraceNextRecord returned last. */
VORLOG_API uint32_t VorlogTraceGetField(VorlogTraceReader* Reader, uint32_t Index, VorlogTraceField* Field);
/* A problem as one line of text ("truncated at offset 4096: ..."). */
VORLOG_API uint32_t VorlogTraceGetProblem(VorlogTraceReader* Reader, uint32_t Index, char* Text, size_t TextSize);
VORLOG_API void VorlogTraceClose(VorlogTraceReader* Reader);

/* The running session's trace directory and the file it writes now, each
 * NUL-terminated. VORLOG_ERROR_FILE_NOT_FOUND when no session runs in this
 * process; VORLOG_ERROR_INSUFFICIENT_BUFFER when a buffer is too small. */
VORLOG_API uint32_t VorlogTraceQuerySession(char* Directory, size_t DirectorySize, char* ActiveFile,
                                            size_t ActiveFileSize);

#ifdef __cplusplus
}
#endif

#endif /* C99 or later */

#endif /* VORLOG_READER_H */
