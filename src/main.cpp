#include "translationfile.h"
#include "updatedata.h"
#include "updateprofile.h"
#include "updateqc.h"

#include <QCoreApplication>
#include <QFile>
#include <QLibraryInfo>
#include <QStringList>
#include <QTranslator>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

FILE *logFile = nullptr;
bool logClosed = false;

const char usage[] =
        "Usage: dbupdate [--dry-run] [LOGFILE [TRANSLATION...]]\n"
        "Upgrade, in place, profile.db, data.db and qc.db in the current directory\n"
        "to the current schema and default content.\n"
        "\n"
        "  --dry-run    run the whole upgrade and log as usual, but roll every\n"
        "               database back instead of committing it; only as the\n"
        "               first argument\n"
        "  --help       display this help and exit\n"
        "  --version    output version information and exit\n"
        "\n"
        "LOGFILE is the file to which every diagnostic is appended; without it\n"
        "diagnostics go to standard error. Every argument, LOGFILE included, is\n"
        "also tried as a translation (.qm) name, looked up in \".\", \"..\" and\n"
        "Qt's translations directory: \"dbupdate_en\" gives English captions.\n"
        "\n"
        "Files:\n"
        "  profile.db   settings, users, assays and curves: upgraded to version 3\n"
        "  data.db      patients and code tables: upgraded to version 2\n"
        "  qc.db        quality control: opened and its version read only\n"
        "\n"
        "Each database is upgraded in one transaction, so a failure leaves it as\n"
        "it was; the databases after a failed one are not opened.\n"
        "\n"
        "Exit status:\n"
        "  0  all three databases are up to date (in a dry run: would be)\n"
        "  1  an upgrade failed; the log names the failed statement and why\n"
        "\n"
        "The log format is described in README.md, installed with the tool in\n"
        "/usr/share/doc/dbupdate.\n";

const char *formatFor(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return "Debug: %s\n";
    case QtWarningMsg:
        return "Warning: %s\n";
    case QtCriticalMsg:
        return "Critical: %s\n";
    case QtFatalMsg:
        return "Fatal: %s\n";
    default:
        return nullptr;
    }
}

void messageOutput(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    const char *format = formatFor(type);
    if (format && !logClosed)
        std::fprintf(logFile, format, message.toLocal8Bit().constData());
    if (type == QtFatalMsg) {
        if (!logClosed)
            std::fflush(logFile);
        std::abort();
    }
}

void openLog(const char *path)
{
    logFile = std::fopen(path, "a");
    if (logFile)
        qInstallMessageHandler(messageOutput);
}

void closeLog()
{
    if (!logFile)
        return;
    std::fclose(logFile);
    logClosed = true;
}

// Also finds the texts of the older translation files, keyed by GBK bytes.
class Translator : public QTranslator
{
public:
    using QTranslator::QTranslator;

    // Loads the file that QTranslator::load(name, directory) would, once it
    // has passed the check.
    bool loadChecked(const QString &name, const QString &directory)
    {
        const QString path = TranslationFile::find(name, directory);
        if (path.isEmpty())
            return false;
        m_content = TranslationFile::readChecked(path, directory);
        if (m_content.isNull())
            return false;
        return load(reinterpret_cast<const uchar *>(m_content.constData()), int(m_content.size()), directory);
    }

    QString translate(const char *context, const char *sourceText, const char *disambiguation,
                      int n) const override
    {
        const QByteArray legacy = UpdateProfile::legacyKey(context, sourceText);
        if (!legacy.isNull()) {
            const QString translation = QTranslator::translate(context, legacy.constData(), disambiguation, n);
            if (!translation.isNull())
                return translation;
        }
        return QTranslator::translate(context, sourceText, disambiguation, n);
    }

private:
    QByteArray m_content; // QTranslator reads it for as long as it lives
};

QStringList translationSearchList()
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    const QString translations = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
#else
    const QString translations = QLibraryInfo::location(QLibraryInfo::TranslationsPath);
#endif
    return { QStringLiteral("."), QStringLiteral(".."), translations };
}

bool loadTranslator(Translator *translator, const QStringList &searchList, const QString &name)
{
    for (const QString &directory : searchList) {
        if (translator->loadChecked(name, directory))
            return true;
    }
    return false;
}

void installTranslators(QCoreApplication &app, int argc, char **argv, const QStringList &searchList)
{
    for (int i = 1; i < argc; ++i) {
        auto *translator = new Translator(&app);
        if (loadTranslator(translator, searchList, QFile::decodeName(argv[i])))
            QCoreApplication::installTranslator(translator);
        else
            delete translator;
    }
}

template<typename Updater>
bool runUpdater(UpdateBase::Finish finish)
{
    Updater updater(nullptr);
    return updater.upgrade(finish);
}

// Takes a leading --dry-run off the arguments; the rest keep their places.
UpdateBase::Finish takeFinish(int &argc, char **&argv)
{
    if (argc < 2 || std::strcmp(argv[1], "--dry-run") != 0)
        return UpdateBase::Finish::Commit;
    argv[1] = argv[0];
    ++argv;
    --argc;
    return UpdateBase::Finish::RollBack;
}

// Answers --help and --version; true when the argument was one of them.
bool printInformation(int argc, char **argv)
{
    if (argc != 2)
        return false;
    if (std::strcmp(argv[1], "--help") == 0) {
        std::fputs(usage, stdout);
        return true;
    }
    if (std::strcmp(argv[1], "--version") == 0) {
        std::printf("dbupdate %s\n", DBUPDATE_VERSION);
        return true;
    }
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    if (printInformation(argc, argv))
        return 0;
    const UpdateBase::Finish finish = takeFinish(argc, argv);
    if (argc > 1)
        openLog(argv[1]);

    QCoreApplication app(argc, argv);
    const QStringList searchList = translationSearchList();
    installTranslators(app, argc, argv, searchList);

    if (!runUpdater<UpdateProfile>(finish) || !runUpdater<UpdateData>(finish) || !runUpdater<UpdateQc>(finish))
        return 1;
    closeLog();
    return 0;
}
