/* Every public header in one C translation unit, with the typed-event macro
 * expanded, so that the build of each C standard sees all of their code. */
#include <vorlog/event.h>
#include <vorlog/provider.h>
#include <vorlog/reader.h>
#include <vorlog/version.h>
#include <vorlog/vorlog.h>

void vorlog_consumer_headers(VorlogProvider* provider, const char* label, unsigned char small, long big);
void vorlog_consumer_headers(VorlogProvider* provider, const char* label, unsigned char small, long big) {
#if __STDC_VERSION__ >= 201112L /* the typed-event macros choose field types with _Generic */
    static const VorlogGuid guid = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    VORLOG_EVENT(*provider, "consumer.headers", VORLOG_LEVEL_INFORMATION, "label", label, "small", small, "big", big,
                 "guid", &guid, "bytes", VORLOG_BYTES(label, 1));
#else
    (void)provider, (void)label, (void)small, (void)big;
#endif
}
