// Every public header in one C++ translation unit, with the typed-event
// macro expanded, so that the build of each C++ standard sees all of it.
#include <vorlog/event.hpp>
#include <vorlog/provider.h>
#include <vorlog/reader.h>
#include <vorlog/version.h>
#include <vorlog/vorlog.h>

#include <string>

void VorlogConsumerHeaders(VorlogProvider& provider, const std::string& label, char fixed[8], short small);
void VorlogConsumerHeaders(VorlogProvider& provider, const std::string& label, char fixed[8], short small) {
    const VorlogGuid guid = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    VORLOG_EVENT(provider, "consumer.headers", VORLOG_LEVEL_INFORMATION, "label", label, "fixed", fixed, "small",
                 small, "guid", guid, "flag", true);
}
