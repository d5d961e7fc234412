/*
 * Two modal dialogs that gather what a profile needs and hand it to the session, which does the
 * locking, unlocking and saving itself. The save dialog has one check, run once at the start and
 * again after every edit, that both tells what is missing and turns Save on or off. A reason the
 * session gives for not saving is shown in the dialog while it is still open.
 */
#include "ProfileDialogs.h"

#include "Readout.h"
#include "StationSession.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLineEdit>
#include <QPushButton>

namespace station {

void AskUnlock(QWidget *parent, StationSession &session)
{
    if (!session.locked()) {
        session.lock();
        return;
    }
    bool ok = false;
    // The prompt reads the profile without testing for one, so it rests on a locked session having
    // a profile. Cancel is told from an empty password by ok alone: an empty one accepted with OK
    // still goes to unlock.
    const QString password = QInputDialog::getText(
        parent, QStringLiteral("Unlock the setup"),
        QStringLiteral("The password of the profile %1:").arg(session.profile()->name), QLineEdit::Password, QString(), &ok);
    if (ok)
        session.unlock(password);
}

void AskSaveProfile(QWidget *parent, StationSession &session)
{
    QDialog dialog(parent);
    dialog.setWindowTitle(QStringLiteral("Save the setup as a profile"));
    auto *name = new QLineEdit(&dialog);
    name->setAccessibleName(QStringLiteral("Profile name"));
    auto *file = new QLineEdit(&dialog);
    file->setAccessibleName(QStringLiteral("Profile file"));
    auto *browse = new QPushButton(QStringLiteral("Browse\u2026"), &dialog);
    browse->setAccessibleName(QStringLiteral("Browse for the profile file"));
    auto *password = new QLineEdit(&dialog);
    password->setAccessibleName(QStringLiteral("Password"));
    password->setEchoMode(QLineEdit::Password);
    password->setPlaceholderText(QStringLiteral("none: not locked"));
    auto *again = new QLineEdit(&dialog);
    again->setAccessibleName(QStringLiteral("Password again"));
    again->setEchoMode(QLineEdit::Password);
    auto *said = new Readout(QStringLiteral("What saving needs"), &dialog);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel, &dialog);
    auto *fileRow = new QHBoxLayout;
    fileRow->addWidget(file, 1);
    fileRow->addWidget(browse);
    auto *form = new QFormLayout(&dialog);
    form->addRow(QStringLiteral("Name:"), name);
    form->addRow(QStringLiteral("File:"), fileRow);
    form->addRow(QStringLiteral("Password:"), password);
    form->addRow(QStringLiteral("Again:"), again);
    form->addRow(said);
    form->addRow(buttons);
    // The first unmet need is the one told, in the order name, file, passwords. With "ab" in one
    // password field and "a" in the other the two differ, and Save stays off until they match;
    // both empty count as equal and mean no lock.
    const auto check = [&] {
        QString why;
        if (name->text().trimmed().isEmpty())
            why = QStringLiteral("Name the profile.");
        else if (file->text().trimmed().isEmpty())
            why = QStringLiteral("Choose the profile's file.");
        else if (password->text() != again->text())
            why = QStringLiteral("The two passwords differ: type the same twice.");
        else
            why = password->text().isEmpty() ? QStringLiteral("Saved without a lock: anyone may change the setup.")
                                             : QStringLiteral("Saved with a lock: the setup then asks for this password.");
        said->setReading(why);
        // Save goes by the wording: of the readings above just the two for a complete form begin
        // with "Saved". Reword either and this test must follow.
        buttons->button(QDialogButtonBox::Save)->setEnabled(why.startsWith(QLatin1String("Saved")));
    };
    for (QLineEdit *e : {name, file, password, again})
        QObject::connect(e, &QLineEdit::textChanged, &dialog, check);
    QObject::connect(browse, &QPushButton::clicked, &dialog, [&] {
        const QString chosen = QFileDialog::getSaveFileName(&dialog, QStringLiteral("Profile file"), file->text(),
                                                            QStringLiteral("Profiles (*.json);;All files (*)"));
        // Setting the text emits textChanged, so the check runs for a chosen file as for a typed
        // one.
        if (!chosen.isEmpty())
            file->setText(chosen);
    });
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, [&] {
        // A refusal leaves the dialog open with the fields as typed; the next edit runs the check
        // again, which replaces the reason.
        if (const QString why = session.saveProfile(file->text().trimmed(), name->text(), password->text()); !why.isEmpty()) {
            said->setReading(QStringLiteral("Not saved: %1.").arg(why));
            return;
        }
        dialog.accept();
    });
    // No edit has run the check yet: this call turns Save off while the name is empty.
    check();
    dialog.exec();
    password->clear();
    again->clear();
}

} // namespace station
