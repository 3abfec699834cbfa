/*
 * Builds the text of the About box from the program's version block and the build stamp, and shows
 * it in a small dialog made by hand from an icon, a label and an OK button. The text function
 * stands apart from the dialog, so it can be used without a window. The dialog opens without
 * blocking and owns its parts through Qt's parent links.
 */
#include "basui/ui/about_box.h"

#include "basui/ui/app_instance.h"
#include "basui/ui/title_width.h"
#include "platform/version_block.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QStyle>
#include <QVBoxLayout>

QString AboutText(const QString& product)
{
    kvn::AppVersionInfo info;
    const bool known = kvn::ReadAppVersionInfo(info);
    QString text = product;
    text += "\nVersion " + (known ? QString::fromStdString(info.productVersion) : QString("unknown"));
    text += QString("\nBuilt %1 %2").arg(QString::fromLatin1(kvn::VersionBuildDate()),
                                         QString::fromLatin1(kvn::VersionBuildTime()));
    if (known && !info.legalCopyright.empty())
        text += "\n" + QString::fromStdString(info.legalCopyright);
    return text;
}

QDialog* OpenAboutBox(QWidget* parent, const QString& product)
{
    auto* box = new QDialog(parent);
    box->setObjectName("AboutBox");
    // The returned pointer is good only until the user closes the box; a caller that keeps it
    // needs a QPointer.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowTitle("About " + product);
    auto* layout = new QVBoxLayout(box);
    auto* row = new QHBoxLayout;
    auto* icon = new QLabel(box);
    icon->setPixmap(box->style()->standardIcon(QStyle::SP_MessageBoxInformation).pixmap(32, 32));
    icon->setAlignment(Qt::AlignTop);
    row->addWidget(icon);
    auto* text = new QLabel(AboutText(product), box);
    text->setObjectName("AboutText");
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    row->addWidget(text, 1);
    layout->addLayout(row);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, box);
    QObject::connect(buttons, &QDialogButtonBox::accepted, box, &QDialog::accept);
    layout->addWidget(buttons);
    FitMinimumWidthToTitle(box);
    // Set before open, since a change of modality has no effect on a window already visible.
    box->setWindowModality(Qt::WindowModal);
    box->open();
    return box;
}
