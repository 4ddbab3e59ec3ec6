// Prints the AppStream <modalias> lines of the card family, one per device ID, indented as the
// metainfo's <provides> has them. The build runs it to fill the metainfo, so that software
// centres offer the program for exactly the cards the program itself knows.
#include <cstdio>

#include "family.h"

int main()
{
    for (const cardlib::CardModel& model : cardlib::CardModels())
        std::printf("    <modalias>%s</modalias>\n", cardlib::Modalias(model).c_str());
    return std::ferror(stdout) || std::fflush(stdout) != 0 ? 1 : 0;
}
