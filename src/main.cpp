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
        "Usage: dbupdate [LOGFILE [TRANSLATION...]]\n"
        "Upgrades profile.db, data.db and qc.db in the current directory to the\n"
        "current schema and default content.\n"
        "\n"
        "  LOGFILE      file to which every diagnostic is appended; it is also\n"
        "               tried as a translation name\n"
        "  TRANSLATION  translation file, looked up in \".\", \"..\" and Qt's\n"
        "               translations directory\n"
        "  --help       print this help and exit\n"
        "  --version    print the version and exit\n"
        "\n"
        "Each database is upgraded in one transaction: a failure leaves it as it was.\n"
        "Exit status: 0 when all three databases are up to date, 1 when an upgrade\n"
        "failed; the databases after the failed one are not opened.\n"
        "The log format is described in the README.\n";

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

bool loadTranslator(QTranslator *translator, const QStringList &searchList, const QString &name)
{
    for (const QString &directory : searchList) {
        if (translator->load(name, directory, QString(), QString()))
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
