// KvLogRd: copies chosen lines of a log file into a smaller one.
#include "platform/file_modes.h"
#include "tools/logrd/kv_log_rd_dlg.h"

#include <QApplication>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    kvn::UseInstallationUmask();
    // The usage needs no window: it is printed before any display is opened.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-?") == 0) {
            std::fputs(kvn::logrd::CKvLogRdDlg::Usage(), stdout);
            return 0;
        }
    }
    QApplication app(argc, argv);
    kvn::logrd::CKvLogRdDlg dialog(kvn::KeyStore::Instance());
    dialog.exec();
    return 0;
}
