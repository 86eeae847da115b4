/*
 * Covers the ways items enter a PlaylistModel: a skipping add, an all-or-nothing add, and a
 * pending item that is later completed or replaced by the result of its conversion. Registrations
 * come from the shared helpers as valid ones and are then altered, so a refusal can be traced to
 * one change. Signals are compared in order as in the other model tests, and each test has its own
 * model. The working folder is the exception: one test changes it for the whole process.
 */
#include <functional>

#include "playlist/playlist_media_paths.h"
#include "playlist_test_support.h"

using namespace playlist_test;

using RegistrationChange = std::function<void(PlaylistItemRegistration&)>;
// QTest columns hold their values through Qt's meta-type system, so the function type is declared
// to it.
Q_DECLARE_METATYPE(RegistrationChange)

class TestPlaylistModelAdding : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void addItemsSkipsWhatAtomicRefuses();
    void registrationAcceptance_data();
    void registrationAcceptance();
    void registrationPlacement();
    void gotoTargetMustAlreadyExist();
    void pendingItems_data();
    void pendingItems();
    void completePendingMedia();
    void completePendingDocument();
    void replaceConvertingPdfByPages();
    void replaceRefusals();
};

void TestPlaylistModelAdding::addItemsSkipsWhatAtomicRefuses() {
    PlaylistModel model;
    PlaylistItemRegistration missing = fileRegistration(QStringLiteral("gone.mp4"));
    // The changed path names no existing file, which makes this entry the bad one in the middle.
    missing.filePath += QStringLiteral(".missing");
    const QList<PlaylistItemRegistration> list = {fileRegistration(QStringLiteral("one.mp4")),
                                                  missing,
                                                  fileRegistration(QStringLiteral("three.mp4"))};
    SignalLog log(&model);
    // One bad entry refuses the whole list, without a signal or a partly added item.
    QVERIFY(model.addItemsAtomically(list).isEmpty());
    QVERIFY(log.take().isEmpty());
    QCOMPARE(model.itemCount(), 0);
    const QList<quint64> ids = model.addItems(list);
    QCOMPARE(ids.size(), 2);
    // Both good entries are announced one by one, but the count is reported once, after the last
    // of them.
    QCOMPARE(log.take(),
             (QStringList{QStringLiteral("itemAdded(%1)").arg(ids[0]),
                          QStringLiteral("itemAdded(%1)").arg(ids[1]), "countChanged(2)"}));
    // The skipped entry leaves no gap: the third registration becomes item 2.
    QCOMPARE(model.itemState(ids[1])->itemNumber, 2);
    QCOMPARE(model.itemState(ids[0])->displayName, QStringLiteral("one.mp4"));
    QVERIFY(model.addItemsAtomically({}).isEmpty());
}

void TestPlaylistModelAdding::registrationAcceptance_data() {
    QTest::addColumn<RegistrationChange>("change");
    QTest::addColumn<bool>("accepted");
    auto row = [](const char* name, RegistrationChange change, bool accepted) {
        QTest::newRow(name) << change << accepted;
    };
    // A valid live audio entry that later rows spoil in one respect each. Those rows capture it by
    // value because their functions run after this one has returned; a captured reference would
    // dangle.
    auto liveAudio = [](PlaylistItemRegistration& r) {
        r.sourceType = PlaylistSourceType::Uvc;
        r.filePath = tavrin::liveAudioSourcePath(QStringLiteral("alsa_input.mic"));
        r.displayName = QStringLiteral("Mic");
        r.mediaType = PlaylistMediaType::Audio;
    };
    row(
        "file", [](auto&) {}, true);
    // The path exists but is a folder, so existence alone is not enough.
    row(
        "folder", [](auto& r) { r.filePath = tavrin::test::scratchDirectory(); }, false);
    row(
        "invalid settings", [](auto& r) { r.settings.repeatCount = 10000; }, false);
    // The casts here and in the media and source rows below produce values outside the accepted
    // range of each enum.
    row(
        "colour 5", [](auto& r) { r.color = PlaylistItemColor(5); }, false);
    row(
        "media 6", [](auto& r) { r.mediaType = PlaylistMediaType(6); }, false);
    // Pdf is a valid media type in itself, but not in combination with a file source.
    row(
        "pdf media on a file", [](auto& r) { r.mediaType = PlaylistMediaType::Pdf; }, false);
    row(
        "source 4", [](auto& r) { r.sourceType = PlaylistSourceType(4); }, false);
    row("live audio", liveAudio, true);
    row(
        "live audio IN 500",
        [=](auto& r) {
            // Live input has no timeline, so neither an IN point of 500 ms nor an OUT point is
            // accepted.
            liveAudio(r);
            r.settings.inPointMs = 500;
        },
        false);
    row(
        "live audio OUT",
        [=](auto& r) {
            liveAudio(r);
            r.settings.outPointMs = 1000;
        },
        false);
    row(
        "live audio video",
        [=](auto& r) {
            liveAudio(r);
            r.mediaType = PlaylistMediaType::Video;
        },
        false);
    row(
        "live audio no name",
        [=](auto& r) {
            // Live audio and cameras have to bring a display name of their own.
            liveAudio(r);
            r.displayName.clear();
        },
        false);
    row(
        "live audio bad id",
        [=](auto& r) {
            liveAudio(r);
            // The appended padding makes the address undecodable, the same case that the media
            // path test rejects.
            r.filePath += QStringLiteral("==");
        },
        false);
    row(
        "camera", [](auto& r) { r = cameraRegistration(QStringLiteral("avfoundation:cam")); },
        true);
    row(
        "camera no name",
        [](auto& r) {
            // Replaces the file registration entirely, since a camera shares none of its values.
            r = cameraRegistration(QStringLiteral("avfoundation:cam"));
            r.displayName.clear();
        },
        false);
}

void TestPlaylistModelAdding::registrationAcceptance() {
    QFETCH(RegistrationChange, change);
    QFETCH(bool, accepted);
    PlaylistModel model;
    PlaylistItemRegistration r = fileRegistration(QStringLiteral("clip.mp4"));
    change(r);
    // The same registration goes in through both calls, so an accepted row also shows that the
    // same source may be in a playlist twice.
    QCOMPARE(model.addItems({r}).size(), accepted ? 1 : 0);
    QCOMPARE(model.addItemsAtomically({r}).size(), accepted ? 1 : 0);
}

void TestPlaylistModelAdding::registrationPlacement() {
    PlaylistModel model;
    const int second = model.createPlaylist();
    PlaylistItemRegistration camera = cameraRegistration(QStringLiteral("avfoundation:cam"), 42);
    // The Pause start is there to be overridden: a camera comes out with Play.
    camera.settings.startMode = PlaylistStartMode::Pause;
    PlaylistItemRegistration relative = fileRegistration(QStringLiteral("rel.mp4"), second);
    relative.displayName = QStringLiteral("Relative");
    // Sets the folder against which the relative path is resolved. It applies to the whole process
    // and is not put back, so it also holds for the tests that run afterwards.
    QDir::setCurrent(tavrin::test::scratchDirectory());
    relative.filePath = QStringLiteral("rel.mp4");
    // Progress above 1,000 is capped, so 1,500 is read back as 1,000.
    relative.conversionState =
        PlaylistItemConversionState{PlaylistItemConversionStage::Encoding, 1500};
    SignalLog log(&model);
    const QList<quint64> ids = model.addItemsAtomically({camera, relative, relative});
    QCOMPARE(ids.size(), 3);
    // The camera alone lands in the active playlist, so the count is 1 although three items were
    // added.
    QCOMPARE(log.take(),
             (QStringList{QStringLiteral("itemAdded(%1)").arg(ids[0]),
                          QStringLiteral("itemAdded(%1)").arg(ids[1]),
                          QStringLiteral("itemAdded(%1)").arg(ids[2]), "countChanged(1)"}));
    const PlaylistItemState cam = *model.itemState(ids[0]);
    QCOMPARE(cam.playlistNumber, 1);  // unknown playlist: the active one
    QCOMPARE(cam.settings.startMode, PlaylistStartMode::Play);
    QCOMPARE(cam.filePath, QStringLiteral("avfoundation:cam"));
    const PlaylistItemState rel = *model.itemState(ids[2]);
    QCOMPARE(rel.playlistNumber, second);
    QCOMPARE(rel.itemNumber, 2);
    // The item stores the absolute path, so a later change of the working folder cannot redirect
    // it.
    QCOMPARE(rel.filePath, mediaFile(QStringLiteral("rel.mp4")));
    QCOMPARE(rel.displayName, QStringLiteral("Relative"));
    QCOMPARE(model.itemConversionState(ids[2])->progress, 1000);
    QCOMPARE(ids[1] + 1, ids[2]);
}

void TestPlaylistModelAdding::gotoTargetMustAlreadyExist() {
    PlaylistModel model;
    const quint64 existing = addFiles(model, 1).first();
    PlaylistItemRegistration r = fileRegistration(QStringLiteral("g.mp4"));
    r.settings.endMode = PlaylistEndMode::Goto;
    r.settings.gotoTargetItemId = existing;
    QCOMPARE(model.addItems({r}).size(), 1);
    // A target among the same call's items does not count.
    r.settings.gotoTargetItemId = existing + 3;
    // The model holds just the first item and the one added above, so this target names nothing
    // yet. The atomic call refuses both entries, while addItems keeps x.mp4 and drops the other.
    QVERIFY(model.addItemsAtomically({fileRegistration(QStringLiteral("x.mp4")), r}).isEmpty());
    QCOMPARE(model.addItems({fileRegistration(QStringLiteral("x.mp4")), r}).size(), 1);
}

void TestPlaylistModelAdding::pendingItems_data() {
    QTest::addColumn<int>("source");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("media");
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("startMode");
    QTest::newRow("file") << int(PlaylistSourceType::File) << "song.mp3"
                          << "song.mp3" << int(PlaylistMediaType::Unknown)
                          << int(PlaylistPowerPointMode::None) << int(PlaylistStartMode::Pause);
    // A PDF loses its last suffix alone, so "slides.v2.pdf" shows as "slides.v2"; files and
    // presentations keep the full name.
    QTest::newRow("pdf") << int(PlaylistSourceType::Pdf) << "slides.v2.pdf"
                         << "slides.v2" << int(PlaylistMediaType::Pdf)
                         << int(PlaylistPowerPointMode::None) << int(PlaylistStartMode::Play);
    QTest::newRow("presentation") << int(PlaylistSourceType::PowerPoint) << "talk.pptx"
                                  << "talk.pptx" << int(PlaylistMediaType::Presentation)
                                  << int(PlaylistPowerPointMode::Native)
                                  << int(PlaylistStartMode::Play);
}

void TestPlaylistModelAdding::pendingItems() {
    QFETCH(int, source);
    QFETCH(QString, file);
    QFETCH(QString, name);
    QFETCH(int, media);
    QFETCH(int, mode);
    QFETCH(int, startMode);
    PlaylistModel model;
    SignalLog log(&model);
    const quint64 id = model.addPendingMediaItem(mediaFile(file), 1, PlaylistSourceType(source));
    QVERIFY(id != 0);
    QCOMPARE(log.take(), (QStringList{QStringLiteral("itemAdded(%1)").arg(id), "countChanged(1)"}));
    const PlaylistItemState item = *model.itemState(id);
    QCOMPARE(item.displayName, name);
    QCOMPARE(int(item.mediaType), media);
    QCOMPARE(int(item.powerPointMode), mode);
    QCOMPARE(int(item.settings.startMode), startMode);
    // A new pending item already counts as converting while it waits for analysis.
    QCOMPARE(model.itemConversionState(id)->stage, PlaylistItemConversionStage::AnalysisWaiting);
    QVERIFY(model.itemConversionInProgress(id));
    // A live source cannot be pending, nor can an empty path. An unknown playlist is refused here,
    // whereas addItems falls back to the active one.
    QCOMPARE(model.addPendingMediaItem(mediaFile(file), 1, PlaylistSourceType::Uvc), quint64(0));
    QCOMPARE(model.addPendingMediaItem(QString(), 1, PlaylistSourceType(source)), quint64(0));
    QCOMPARE(model.addPendingMediaItem(mediaFile(file), 9, PlaylistSourceType(source)), quint64(0));
}

void TestPlaylistModelAdding::completePendingMedia() {
    PlaylistModel model;
    const quint64 id =
        model.addPendingMediaItem(mediaFile(QStringLiteral("p.mp4")), 1, PlaylistSourceType::File);
    model.setFileMediaOffline(id);
    // Completion must name a media type that fits a file source, and an id the model knows.
    QVERIFY(!model.completePendingMediaItem(id, PlaylistMediaType::Pdf, 10000));
    QVERIFY(!model.completePendingMediaItem(999, PlaylistMediaType::Video, 10000));
    SignalLog log(&model);
    QVERIFY(model.completePendingMediaItem(id, PlaylistMediaType::Video, 10000));
    QCOMPARE(log.take(), (QStringList{QStringLiteral("itemConversionStateChanged(%1)").arg(id),
                                      QStringLiteral("itemReplaced(%1)").arg(id),
                                      QStringLiteral("itemChanged(%1)").arg(id)}));
    // The item had no OUT point of its own, so the measured duration of 10,000 ms becomes it.
    QCOMPARE(model.itemState(id)->settings.outPointMs, 10000);
    QCOMPARE(model.itemState(id)->mediaType, PlaylistMediaType::Video);
    // Completing the item also lifts the offline mark set above.
    QVERIFY(!model.itemMediaOffline(id));
    QVERIFY(!model.itemConversionInProgress(id));
    PlaylistItemSettings longer = model.itemState(id)->settings;
    longer.outPointMs = 10001;
    QVERIFY(!model.updateItemSettings(id, longer));  // the duration is known now
    QVERIFY(!model.completePendingMediaItem(id, PlaylistMediaType::Video, 10000));  // not pending

    // An IN point at the duration keeps the item pending; no duration removes the OUT point.
    PlaylistItemRegistration r = fileRegistration(QStringLiteral("q.mp4"));
    // An IN point of 10,000 in a clip of 10,000 ms would leave nothing to play, so completion is
    // refused and may be tried again.
    r.settings.inPointMs = 10000;
    r.settings.outPointMs = 20000;
    r.conversionState = PlaylistItemConversionState{PlaylistItemConversionStage::Analyzing, 0};
    const quint64 second = model.addItems({r}).first();
    QVERIFY(!model.completePendingMediaItem(second, PlaylistMediaType::Video, 10000));
    QVERIFY(model.itemConversionInProgress(second));
    QVERIFY(model.completePendingMediaItem(second, PlaylistMediaType::Audio, std::nullopt));
    // Without a known duration the registered OUT point of 20,000 cannot be checked, and it is
    // dropped.
    QVERIFY(!model.itemState(second)->settings.outPointMs);

    // Analysis stages can be completed this way; an item that is already encoding cannot.
    r.conversionState->stage = PlaylistItemConversionStage::Encoding;
    const quint64 encoding = model.addItems({r}).first();
    QVERIFY(!model.completePendingMediaItem(encoding, PlaylistMediaType::Video, std::nullopt));
}

void TestPlaylistModelAdding::completePendingDocument() {
    PlaylistModel model;
    const quint64 pdf =
        model.addPendingMediaItem(mediaFile(QStringLiteral("d.pdf")), 1, PlaylistSourceType::Pdf);
    const quint64 file =
        model.addPendingMediaItem(mediaFile(QStringLiteral("f.mp4")), 1, PlaylistSourceType::File);
    // The document call is refused for a file, which has to go through completePendingMediaItem.
    QVERIFY(!model.completePendingNativeDocument(file));
    SignalLog log(&model);
    QVERIFY(model.completePendingNativeDocument(pdf));
    // Three signals, as when a media item is completed; the repeated call fails because the item
    // is no longer pending.
    QCOMPARE(log.take().size(), 3);
    QVERIFY(!model.completePendingNativeDocument(pdf));
}

void TestPlaylistModelAdding::replaceConvertingPdfByPages() {
    PlaylistModel model;
    const QList<quint64> before = addFiles(model, 2);
    const quint64 pdf = model.addPendingMediaItem(mediaFile(QStringLiteral("deck.pdf")), 1,
                                                  PlaylistSourceType::Pdf);
    // Added after the PDF, so the pages have to be inserted before it, not appended at the end.
    const QList<quint64> after = addFiles(model, 1, 1, QStringLiteral("z"));
    QVERIFY(model.setItemConversionProgress(pdf, PlaylistItemConversionStage::Rendering, 500));
    // Colour and separator are set on the PDF to see how they are spread over the pages that take
    // its place.
    QVERIFY(model.setItemColor(pdf, PlaylistItemColor::Blue));
    QVERIFY(model.setItemSeparatorBelow(pdf, true));
    QList<PlaylistItemRegistration> pages;
    for (int i = 1; i <= 3; ++i) {
        PlaylistItemRegistration page = fileRegistration(QStringLiteral("page%1.png").arg(i));
        page.mediaType = PlaylistMediaType::StillImage;
        page.powerPointMode = PlaylistPowerPointMode::PngSequence;
        page.displayName = QStringLiteral("Page %1").arg(i);
        pages.append(page);
    }
    SignalLog log(&model);
    const QList<quint64> ids = model.replaceItemAtomically(pdf, pages);
    QCOMPARE(ids.size(), 3);
    // The first page takes over the id of the PDF, so references to it stay valid; the other two
    // get new ids above the highest one given out so far.
    QCOMPARE(ids[0], pdf);
    QCOMPARE(ids[1], after[0] + 1);
    QCOMPARE(ids[2], after[0] + 2);
    // The first page is reported as a replacement and the others as additions. The count of 6 is
    // made up of two items before, three pages and one after.
    QCOMPARE(log.take(),
             (QStringList{QStringLiteral("itemConversionStateChanged(%1)").arg(pdf),
                          QStringLiteral("itemReplaced(%1)").arg(pdf),
                          QStringLiteral("itemChanged(%1)").arg(pdf),
                          QStringLiteral("itemAdded(%1)").arg(ids[1]),
                          QStringLiteral("itemAdded(%1)").arg(ids[2]), "countChanged(6)"}));
    for (int i = 0; i < 3; ++i) {
        const PlaylistItemState page = *model.itemState(ids[i]);
        // The PDF stood at row 2, so the pages take rows 2, 3 and 4 and push the following item to
        // row 5.
        QCOMPARE(model.indexOf(ids[i]), 2 + i);
        QCOMPARE(page.itemNumber, 3 + i);
        QCOMPARE(page.displayName, QStringLiteral("Page %1").arg(i + 1));
        QCOMPARE(page.color, PlaylistItemColor::Blue);
        // A separator below the PDF belongs below the whole group, so just the last page carries
        // it, while the colour goes to all three.
        QCOMPARE(page.separatorBelow, i == 2);
        QCOMPARE(page.sourceType, PlaylistSourceType::File);
    }
    QVERIFY(!model.itemConversionInProgress(pdf));
    QCOMPARE(model.indexOf(after[0]), 5);
    QCOMPARE(model.itemState(after[0])->itemNumber, 6);
    QCOMPARE(model.indexOf(before[1]), 1);
}

void TestPlaylistModelAdding::replaceRefusals() {
    PlaylistModel model;
    const quint64 pdf =
        model.addPendingMediaItem(mediaFile(QStringLiteral("own.pdf")), 1, PlaylistSourceType::Pdf);
    QVERIFY(model.setItemDisplayName(pdf, QStringLiteral("Keynote")));
    PlaylistItemRegistration video = fileRegistration(QStringLiteral("own.mp4"));
    video.powerPointMode = PlaylistPowerPointMode::Video;
    video.settings.outPointMs = 42000;
    PlaylistItemRegistration converting = video;
    // Even a default conversion state marks an entry as still converting, and one such entry
    // refuses the whole replacement.
    converting.conversionState = PlaylistItemConversionState{};
    SignalLog log(&model);
    QVERIFY(model.replaceItemAtomically(pdf, {video, converting}).isEmpty());
    QVERIFY(model.replaceItemAtomically(pdf, {}).isEmpty());
    QVERIFY(model.replaceItemAtomically(999, {video}).isEmpty());
    // The refused calls must leave no trace: no signal, and the PDF still pending for a later
    // attempt.
    QVERIFY(log.take().isEmpty());
    QVERIFY(model.itemConversionInProgress(pdf));

    // A single result keeps the id, so the returned list holds the same id that went in.
    QCOMPARE(model.replaceItemAtomically(pdf, {video}), QList<quint64>{pdf});
    // In the page test the default name gave way to the page names; a name set by
    // setItemDisplayName survives the replacement.
    QCOMPARE(model.itemState(pdf)->displayName, QStringLiteral("Keynote"));  // its own name
    PlaylistItemSettings past = model.itemState(pdf)->settings;
    past.outPointMs = 42001;
    QVERIFY(!model.updateItemSettings(pdf, past));  // the OUT point became the known duration
    QCOMPARE(log.take().size(), 3);                 // one replacement: no countChanged

    // An item open in EDIT cannot be replaced until the edit is cleared.
    model.setEditItemId(pdf);
    QVERIFY(model.replaceItemAtomically(pdf, {video}).isEmpty());
    model.clearEditItem();
    model.setBgmItemId(pdf);
    // Serving as BGM bars an item from removal but not from replacement, and the item need not be
    // converting any more.
    QCOMPARE(model.replaceItemAtomically(pdf, {video}).size(), 1);
}

TAVRIN_TEST(TestPlaylistModelAdding)
#include "tst_playlist_model_adding.moc"
