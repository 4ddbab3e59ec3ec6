#include "setupbus.h"

namespace setupbus {

Reply Call(const ports::Request&, bool)
{
    Reply reply;
    reply.message = "not built yet";
    return reply;
}

Reply JoinGroup(bool)
{
    Reply reply;
    reply.message = "not built yet";
    return reply;
}

std::string NoAgentText()
{
    return {};
}

int ExitStatus(const Reply& reply)
{
    return reply.status == Reply::Status::Ok ? 0 : 1;
}

} // namespace setupbus
