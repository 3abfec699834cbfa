// KvLogRd: copies chosen lines of a log file into a smaller one.
#include "platform/file_modes.h"
#include "tools/logrd/kv_log_rd_dlg.h"

#include <QApplication>

int main(int argc, char** argv) {
    kvn::UseInstallationUmask();
    QApplication app(argc, argv);
    kvn::logrd::CKvLogRdDlg dialog(kvn::KeyStore::Instance());
    dialog.exec();
    return 0;
}
