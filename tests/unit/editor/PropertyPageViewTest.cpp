/*
 * Tests PropertyPageView against the fake provider and page. It checks the exact order of page
 * calls for attach, detach and the size probe, where the page is placed, and who holds the
 * provider, the page and the site. Each attach creates only the first listed page. A detach, a
 * second attach or the view's last release closes that page with one fixed sequence. Scripted
 * faults raised from record show what attach and probePageSize return when the provider or page
 * faults at each step, and that the view stays usable.
 */
#include <gtest/gtest.h>
#include "testfilter/Emulation.h"

#include "EditorFixture.h"
#include "editor/EditorTemplate.h"
#include "editor/PropertyPageView.h"
#include "host/UniqueId.h"
#include "ComIds.h"

namespace {

using fake::world;

// Attach asks for pages, creates the first, gives it the site and the provider, reads its size,
// then activates and shows it.
const Log attachCalls = {"GetPages",      "CreateInstance", "SetPageSite(site)", "SetObjects(1)",
                         "GetPageInfo",   "Activate",       "Show(SW_SHOW)"};
// Detach runs in reverse: hide, deactivate, clear objects and site, then release the page.
const Log detachCalls = {"Show(SW_HIDE)", "Deactivate", "SetObjects(0)", "SetPageSite(null)", "Release"};

Log concat(Log a, const Log& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Uses EXPECT rather than ASSERT, so a failed creation returns null and the calling test goes on.
IModuleView* makeView(fake::Provider* provider, const ViewRect* rect) {
    IModuleView* view = nullptr;
    EXPECT_EQ(editorCreateView(provider, "propertyPages", rect, &view), 0);
    return view;
}

using PropertyPageViewTest = EditorTest;

TEST_F(PropertyPageViewTest, AttachShowsFirstPageAsChildAtOriginWithItsOwnSize) {
    fake::Provider provider({fake::pageA, fake::pageB});
    // This rectangle differs from the page's place and size, to show that both are ignored: the
    // page goes to 0,0 at the 320 by 240 it reports.
    ViewRect rect = {30, 40, 900, 800};
    IModuleView* view = makeView(&provider, &rect);

    EXPECT_EQ(view->attachToParent(host->h), S_OK);
    EXPECT_EQ(world.log, attachCalls);  // one CreateInstance: only the first page
    ASSERT_EQ(world.livePages, 1);
    fake::Page* page = world.lastPage;
    // SetObjects is handed the provider itself as the object.
    EXPECT_EQ(page->object, static_cast<IUnknown*>(&provider));
    EXPECT_EQ(page->activatedParent, host->h);
    EXPECT_EQ(GetParent(page->window), host->h);
    RECT placed = rectInParent(page->window);
    EXPECT_EQ(placed.left, 0);
    EXPECT_EQ(placed.top, 0);
    EXPECT_EQ(placed.right, 320);
    EXPECT_EQ(placed.bottom, 240);
    EXPECT_TRUE(IsWindowVisible(page->window));

    // A new view rectangle leaves a shown page where it is.
    ViewRect other = {5, 5, 50, 50};
    EXPECT_EQ(view->setViewRect(&other), S_OK);
    placed = rectInParent(page->window);
    EXPECT_EQ(placed.right, 320);

    HWND pageWindow = page->window;
    world.log.clear();
    // The page window dies with Deactivate and the last page reference with Release, so livePages
    // drops to 0.
    EXPECT_EQ(view->detachFromParent(), S_OK);
    EXPECT_EQ(world.log, detachCalls);
    EXPECT_EQ(world.livePages, 0);
    EXPECT_FALSE(IsWindow(pageWindow));
    view->Release();
}

TEST_F(PropertyPageViewTest, EachAttachCreatesAFreshPageReleasedAtItsDetach) {
    fake::Provider provider({fake::pageA});
    IModuleView* view = makeView(&provider, nullptr);
    EXPECT_EQ(view->detachFromParent(), S_OK);  // before any attach: calls nothing
    EXPECT_TRUE(world.log.empty());

    ASSERT_EQ(view->attachToParent(host->h), S_OK);
    view->detachFromParent();
    EXPECT_EQ(world.livePages, 0);
    // lastPage was cleared by the page's own destructor.
    EXPECT_EQ(world.lastPage, nullptr);
    ASSERT_EQ(view->attachToParent(host->h), S_OK);
    EXPECT_EQ(world.livePages, 1);
    EXPECT_NE(world.lastPage, nullptr);
    view->detachFromParent();
    // Two full rounds, each with its own CreateInstance.
    EXPECT_EQ(world.log, concat(concat(attachCalls, detachCalls), concat(attachCalls, detachCalls)));
    EXPECT_EQ(world.livePages, 0);

    // A second attach without a detach closes the first page instead of leaking it.
    world.log.clear();
    view->attachToParent(host->h);
    view->attachToParent(host->h);
    EXPECT_EQ(world.log, concat(concat(attachCalls, detachCalls), attachCalls));
    EXPECT_EQ(world.livePages, 1);
    view->detachFromParent();
    view->Release();
}

TEST_F(PropertyPageViewTest, NoPageMeansFailAndNothingShown) {
    struct Case {
        const char* what;
        std::vector<GUID> pages;
        HRESULT getPages;
        Log calls;
    } cases[] = {
        {"empty list", {}, S_OK, {"GetPages"}},
        {"GetPages fails", {fake::pageA}, E_OUTOFMEMORY, {"GetPages"}},
        {"class not registered", {fake::notRegistered}, S_OK, {"GetPages"}},
    };
    // Every case stops after GetPages: an empty list, a failing call, or a class no factory
    // serves, which fails before CreateInstance is reached. Attach gives E_FAIL, no child window
    // appears, and the probe returns false with its outputs untouched.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake::resetWorld();
        fake::Provider provider(c.pages);
        provider.getPagesResult = c.getPages;
        IModuleView* view = makeView(&provider, nullptr);
        EXPECT_EQ(view->attachToParent(host->h), E_FAIL);
        EXPECT_EQ(view->detachFromParent(), S_OK);
        EXPECT_EQ(world.log, c.calls);
        EXPECT_EQ(GetWindow(host->h, GW_CHILD), nullptr);
        int32_t width = 0xCAFE, height = 0xCAFE;
        EXPECT_FALSE(PropertyPageView::probePageSize(&provider, &width, &height));
        EXPECT_EQ(width, 0xCAFE);
        EXPECT_EQ(height, 0xCAFE);
        view->Release();
    }
    // A view made without a provider fails to attach in the same way.
    IModuleView* orphan = makeView(nullptr, nullptr);
    EXPECT_EQ(orphan->attachToParent(host->h), E_FAIL);
    orphan->Release();
}

TEST_F(PropertyPageViewTest, ReleasingAnAttachedViewClosesThePage) {
    fake::Provider provider({fake::pageA});
    IModuleView* view = makeView(&provider, nullptr);
    ASSERT_EQ(view->attachToParent(host->h), S_OK);
    HWND pageWindow = world.lastPage->window;
    world.log.clear();
    // The host's release of an attached view runs the whole detach sequence and frees the view.
    EXPECT_EQ(view->Release(), 0u);
    EXPECT_EQ(world.log, detachCalls);
    EXPECT_EQ(world.livePages, 0);
    EXPECT_FALSE(IsWindow(pageWindow));
}

TEST_F(PropertyPageViewTest, APageThatKeepsItsSiteKeepsTheObjectUntilItLetsGo) {
    fake::Provider provider({fake::pageA});
    // Runs once with the site taken from an attached page, and once read straight from the view,
    // which never hands it out through QueryInterface.
    for (bool attached : {true, false}) {
        SCOPED_TRACE(attached);
        IModuleView* view = makeView(&provider, nullptr);
        IPropertyPageSite* site = nullptr;
        if (attached) {
            ASSERT_EQ(view->attachToParent(host->h), S_OK);
            site = world.lastPage->site;
        } else {
            ASSERT_EQ(view->QueryInterface(comid::IPropertyPageSite, reinterpret_cast<void**>(&site)), E_NOINTERFACE);
            site = static_cast<PropertyPageView*>(view)->site();
        }
        ASSERT_NE(site, nullptr);
        // The count covers the view's own reference, the page's when attached, and this one.
        EXPECT_EQ(site->AddRef(), attached ? 3u : 2u);  // kept, as a page that holds on would
        // The host's release answers 0 even though this test still holds the site.
        EXPECT_EQ(view->Release(), 0u);
        EXPECT_EQ(world.livePages, 0);  // the page is closed with the host's release,
        EXPECT_EQ(provider.count, 1);   // the provider let go, and the object lives on for the site
        // The site still answers after the view and its page are gone.
        EXPECT_EQ(site->OnStatusChange(0), S_OK);
        LCID locale = 0xCAFECAFE;
        EXPECT_EQ(site->GetLocaleID(&locale), S_OK);
        EXPECT_EQ(view->Release(), 0u);  // a host's extra release closes nothing twice
        EXPECT_EQ(site->Release(), 0u);  // destroyed by the last site release
        // Freeing the site object takes no further provider reference away.
        EXPECT_EQ(provider.count, 1);
    }
}

TEST_F(PropertyPageViewTest, ViewHoldsItsOwnProviderReference) {
    fake::Provider provider({fake::pageA});
    IModuleView* view = makeView(&provider, nullptr);
    // The provider starts at 1 for this test, and the view takes a second.
    EXPECT_EQ(provider.count, 2);
    view->attachToParent(host->h);
    view->detachFromParent();
    EXPECT_EQ(provider.count, 2);  // the filter's IUnknown for SetObjects was given back
    view->Release();
    EXPECT_EQ(provider.count, 1);

    int32_t width = 0, height = 0;
    // The probe gives back every provider reference it took.
    EXPECT_TRUE(PropertyPageView::probePageSize(&provider, &width, &height));
    EXPECT_EQ(provider.count, 1);
}

TEST_F(PropertyPageViewTest, ProbeMeasuresWithoutWindowAndReleasesPage) {
    fake::Provider provider({fake::pageA, fake::pageB});
    // Scripted sizes reach the caller unchanged.
    world.script.width = 321;
    world.script.height = 123;
    int32_t width = 0, height = 0;
    EXPECT_TRUE(PropertyPageView::probePageSize(&provider, &width, &height));
    EXPECT_EQ(width, 321);
    EXPECT_EQ(height, 123);
    // The probe stops after GetPageInfo and closes the page, with no Activate, Show or Deactivate,
    // so no window is made.
    EXPECT_EQ(world.log, (Log{"GetPages", "CreateInstance", "SetPageSite(site)", "SetObjects(1)", "GetPageInfo",
                              "SetObjects(0)", "SetPageSite(null)", "Release"}));
    EXPECT_EQ(world.livePages, 0);

    fake::resetWorld();
    // A failing GetPageInfo makes the probe return false and leave the outputs as they were, and
    // the page is still released.
    world.script.pageInfoResult = E_FAIL;
    width = height = 0xCAFE;
    EXPECT_FALSE(PropertyPageView::probePageSize(&provider, &width, &height));
    EXPECT_EQ(width, 0xCAFE);
    EXPECT_EQ(world.livePages, 0);
    // A null output pointer also gives false.
    EXPECT_FALSE(PropertyPageView::probePageSize(&provider, nullptr, &height));
}

PAL_LEFT_OUT_WHEN_EMULATED("PropertyPageViewTest.AProbeThatFaultsAfterTheSizeWasStoredStillReportsIt", "a fault raised in a program with windows takes the emulated process down now and then");
TEST_F(PropertyPageViewTest, AProbeThatFaultsAfterTheSizeWasStoredStillReportsIt) {
    fake::Provider provider({fake::pageA, fake::pageB});
    int32_t width = 0, height = 0;
    fake::resetWorld();
    // The fault comes after the size was read, at the first closing call.
    world.script.faultAt = "SetObjects(0)";
    world.script.faultKind = fake::Fault::CxxRaise;
    width = height = 0;
    // The size written before the fault is still reported, and the log ends at the faulting call
    // because the rest of the close never ran.
    EXPECT_TRUE(PropertyPageView::probePageSize(&provider, &width, &height));
    EXPECT_EQ(width, 320);
    EXPECT_EQ(world.log.back(), "SetObjects(0)");
}

PAL_LEFT_OUT_WHEN_EMULATED("PropertyPageViewTest.FaultingPageOrProviderGivesDocumentedResults", "a fault raised in a program with windows takes the emulated process down now and then");
TEST_F(PropertyPageViewTest, FaultingPageOrProviderGivesDocumentedResults) {
    struct Case {
        const char* faultAt;
        fake::Fault kind;
        HRESULT attach;     // and whether a page stays held for the detach
        bool probeResult;
    } cases[] = {
        {"GetPages", fake::Fault::AccessViolation, E_FAIL, false},
        {"CreateInstance", fake::Fault::CxxRaise, E_FAIL, false},
        {"SetPageSite(site)", fake::Fault::AccessViolation, S_OK, false},
        {"GetPageInfo", fake::Fault::CxxRaise, S_OK, false},
        {"Activate", fake::Fault::AccessViolation, S_OK, true},  // the probe never activates
    };
    // A fault in GetPages or CreateInstance leaves no page, so attach fails and detach calls
    // nothing. Later faults leave attach at S_OK with the page held, and the detach then runs the
    // full sequence, since record fires each fault once. The probe fails on every fault it meets,
    // and it gives 320 when the fault is at Activate, which it never calls.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.faultAt);
        fake::resetWorld();
        fake::Provider provider({fake::pageA});
        world.script.faultAt = c.faultAt;
        world.script.faultKind = c.kind;
        IModuleView* view = makeView(&provider, nullptr);
        EXPECT_EQ(view->attachToParent(host->h), c.attach);
        size_t afterAttach = world.log.size();
        EXPECT_EQ(view->detachFromParent(), S_OK);
        Log detachPart(world.log.begin() + afterAttach, world.log.end());
        EXPECT_EQ(detachPart, c.attach == S_OK ? detachCalls : Log{});
        view->Release();

        // Armed again, because the attach above used up the fault.
        world.script.faultAt = c.faultAt;
        world.script.faultKind = c.kind;
        int32_t width = 0xCAFE, height = 0xCAFE;
        EXPECT_EQ(PropertyPageView::probePageSize(&provider, &width, &height), c.probeResult);
        EXPECT_EQ(width, c.probeResult ? 320 : 0xCAFE);
    }
}

PAL_LEFT_OUT_WHEN_EMULATED("PropertyPageViewTest.FaultDuringDetachStillClearsPageAndParent", "a fault raised in a program with windows takes the emulated process down now and then");
TEST_F(PropertyPageViewTest, FaultDuringDetachStillClearsPageAndParent) {
    for (const char* at : {"Show(SW_HIDE)", "Deactivate", "SetPageSite(null)"}) {
        SCOPED_TRACE(at);
        fake::resetWorld();
        fake::Provider provider({fake::pageA});
        // Made directly to reach hasPage and parentWindow.
        auto* view = new PropertyPageView(nullptr, &provider);
        ASSERT_EQ(view->attachToParent(host->h), S_OK);
        world.script.faultAt = at;
        world.script.faultKind = fake::Fault::AccessViolation;
        EXPECT_EQ(view->detachFromParent(), S_OK);
        EXPECT_EQ(world.log.back(), at);  // the sequence ended at the fault
        EXPECT_FALSE(view->hasPage());
        EXPECT_EQ(view->parentWindow(), nullptr);
        size_t before = world.log.size();
        // A second detach calls nothing on the abandoned page.
        EXPECT_EQ(view->detachFromParent(), S_OK);
        EXPECT_EQ(world.log.size(), before);
        view->view()->Release();
        EXPECT_EQ(world.log.size(), before);  // the faulted page is not called again
        // The faulted page is abandoned: take down the window its Deactivate never did.
        if (world.lastPage && world.lastPage->window) DestroyWindow(world.lastPage->window);
    }
}

TEST_F(PropertyPageViewTest, SiteAnswersItsOwnInterfacesOnly) {
    fake::Provider provider({fake::pageA});
    IModuleView* view = makeView(&provider, nullptr);
    ASSERT_EQ(view->attachToParent(host->h), S_OK);
    IPropertyPageSite* site = world.lastPage->site;
    ASSERT_NE(site, nullptr);

    void* out = reinterpret_cast<void*>(0xCAFECAFE);
    // Neither object answers the other's interface, and each clears out when it refuses.
    EXPECT_EQ(view->QueryInterface(comid::IPropertyPageSite, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    out = reinterpret_cast<void*>(0xCAFECAFE);
    EXPECT_EQ(site->QueryInterface(hostid::IModuleView.guid(), &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    for (const GUID* iid : {&comid::IUnknown, &comid::IPropertyPageSite}) {
        out = nullptr;
        // Both identities give the site itself; the reference taken by the query is released right
        // away.
        EXPECT_EQ(site->QueryInterface(*iid, &out), S_OK);
        EXPECT_EQ(out, site);
        EXPECT_EQ(site->Release(), 2u);  // the host's 1 and the page's 1
    }
    // A null out gives E_POINTER.
    EXPECT_EQ(site->QueryInterface(comid::IUnknown, nullptr), E_POINTER);

    LCID locale = 0xCAFECAFE;
    EXPECT_EQ(site->GetLocaleID(&locale), S_OK);
    // The locale is the calling thread's.
    EXPECT_EQ(locale, GetThreadLocale());
    IUnknown* container = reinterpret_cast<IUnknown*>(0xCAFECAFE);
    // Not implemented; container is left as it was.
    EXPECT_EQ(site->GetPageContainer(&container), E_NOTIMPL);
    EXPECT_EQ(container, reinterpret_cast<IUnknown*>(0xCAFECAFE));
    EXPECT_EQ(site->TranslateAccelerator(nullptr), E_NOTIMPL);
    EXPECT_EQ(site->OnStatusChange(0), S_OK);

    view->detachFromParent();
    view->Release();
}

}  // namespace
