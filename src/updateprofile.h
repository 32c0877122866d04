#ifndef UPDATEPROFILE_H
#define UPDATEPROFILE_H

#include "updatebase.h"

#include <QByteArray>

// profile.db to its schema version, with its default settings, and the assay
// variables filled from the calibration curves.
class UpdateProfile : public UpdateBase
{
    Q_OBJECT

public:
    static const int targetVersion = 3;
    static const Description description;

    explicit UpdateProfile(QObject *parent = nullptr);

    bool update() override;
    bool updateAfterStamp() override;


private:
    bool upgradeToVersion1();
    bool writeVersion2Defaults();
    // A caption of Captions, translated; the class's name is their context.
    static QString caption(int index);
    bool insertCaption(int index, const QString &value);
    bool insertSetting(const char *setting, const QString &value, int line, OnFailure onFailure, const Applied &applied);
};

#endif // UPDATEPROFILE_H
