// The peer tracer's probe for the burst: the same int and 32 bytes of text
// that burst_bench records.
#undef LTTNG_UST_TRACEPOINT_PROVIDER
#define LTTNG_UST_TRACEPOINT_PROVIDER vorlog_bench

#undef LTTNG_UST_TRACEPOINT_INCLUDE
#define LTTNG_UST_TRACEPOINT_INCLUDE "./lttng_burst_tp.h"

#if !defined(LTTNG_BURST_TP_H) || defined(LTTNG_UST_TRACEPOINT_HEADER_MULTI_READ)
#define LTTNG_BURST_TP_H

#include <lttng/tracepoint.h>

LTTNG_UST_TRACEPOINT_EVENT(vorlog_bench, work,
    LTTNG_UST_TP_ARGS(unsigned int, item, const char*, label),
    LTTNG_UST_TP_FIELDS(
        lttng_ust_field_integer(unsigned int, item, item)
        lttng_ust_field_array_text(char, label, label, 32)))

#endif

#include <lttng/tracepoint-event.h>
