// KvSend: one line of text to a Message Collector session.
#include "tools/send/send.h"

int main(int argc, char** argv)
{
    kvn::tools::SendMain(argc, argv);
}
