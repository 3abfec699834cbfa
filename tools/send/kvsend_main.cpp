// KvSend: one line of text to a Message Collector session.
#include "platform/file_modes.h"
#include "tools/send/send.h"

int main(int argc, char** argv)
{
    kvn::UseInstallationUmask();
    kvn::tools::SendMain(argc, argv);
}
