// KVMDMTST: the telephony modem information utility and link test.
#include "tools/mdmtst/mdmtst.h"

int main(int argc, char** argv)
{
    return kvn::mdmtst::MdmTstMain(argc, argv);
}
