/* A GTK module for the window-start benchmark, loaded through GTK_MODULES
 * into the application and into its peer alike, so neither program carries
 * code of its own for the measurement. When a web view commits its first
 * load, it asks the page for two moments and prints, on stderr,
 *   PAINT <page> <first contentful paint> <first frame after load> <width>x<height>
 * (epoch ms, then the page's size in CSS pixels): the engine's own first-contentful-paint entry (the Paint Timing
 * API), which may show the markup before any script has run, and the second
 * animation frame after the load event, by when the frame showing the page
 * as its scripts left it at load has been drawn.
 * With PAINT_PROBE_READY set to a JavaScript expression, the second moment is
 * the second animation frame after the frame on which that expression, tested
 * once a frame, first held (a document's first page shown), load event or not
 * (a page whose frames keep loading may hold it back): each program is told
 * from outside what its shown page looks like. The first contentful paint is
 * then 0 when the top document has painted none (all it shows is in frames).
 *   cc -shared -fPIC paint_probe.c -o libpaint_probe.so $(pkg-config --cflags --libs webkit2gtk-4.1) */
#include <stdio.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

static const char *ASK =
    "const at = (t) => performance.timeOrigin + t;"
    "const contentful = new Promise((resolve) => {"
    "  const seen = (list) => {"
    "    const e = list.find((x) => x.name === 'first-contentful-paint');"
    "    if (e) resolve(at(e.startTime));"
    "    return !!e;"
    "  };"
    "  if (seen(performance.getEntriesByType('paint'))) return;"
    "  new PerformanceObserver((l, o) => { if (seen(l.getEntries())) o.disconnect(); })"
    "    .observe({ type: 'paint', buffered: true });"
    "});"
    "const loaded = new Promise((resolve) => {"
    "  if (document.readyState === 'complete') resolve();"
    "  else window.addEventListener('load', () => resolve(), { once: true });"
    "});"
    "if (!condition) await loaded;"
    "const frame = () => new Promise((r) => requestAnimationFrame(r));"
    "while (!shown()) await frame();"
    "await frame();"
    "const ready = at(await frame());"
    "const first = condition ? await Promise.race([contentful, frame().then(() => 0)]) : await contentful;"
    "return first + ' ' + ready + ' ' + innerWidth + 'x' + innerHeight;";

static void answered(GObject *source, GAsyncResult *result, gpointer data) {
    GError *error = NULL;
    JSCValue *value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    (void)data;
    if (!value) {
        fprintf(stderr, "PAINT-ERROR %s\n", error ? error->message : "no answer");
        g_clear_error(&error);
        return;
    }
    char *text = jsc_value_to_string(value);
    fprintf(stderr, "PAINT %s %s\n", webkit_web_view_get_uri(WEBKIT_WEB_VIEW(source)), text);
    fflush(stderr);
    g_free(text);
    g_object_unref(value);
}

static gboolean load_changed(GSignalInvocationHint *hint, guint n, const GValue *values, gpointer data) {
    (void)hint, (void)data;
    if (n < 2) return TRUE;
    WebKitWebView *view = WEBKIT_WEB_VIEW(g_value_get_object(&values[0]));
    if (g_value_get_enum(&values[1]) != WEBKIT_LOAD_COMMITTED) return TRUE;
    if (g_object_get_data(G_OBJECT(view), "paint-probe")) return TRUE;
    g_object_set_data(G_OBJECT(view), "paint-probe", view);
    const char *condition = getenv("PAINT_PROBE_READY");
    gboolean given = condition && *condition;
    char *ask = g_strdup_printf("const condition = %s; const shown = () => { try { return !!(%s); } catch (_) { return false; } };%s",
                                given ? "true" : "false", given ? condition : "true", ASK);
    webkit_web_view_call_async_javascript_function(view, ask, -1, NULL, NULL, NULL, NULL, answered, NULL);
    g_free(ask);
    return TRUE;
}

G_MODULE_EXPORT void gtk_module_init(gint *argc, gchar ***argv) {
    (void)argc, (void)argv;
    gpointer klass = g_type_class_ref(WEBKIT_TYPE_WEB_VIEW);
    guint id = g_signal_lookup("load-changed", WEBKIT_TYPE_WEB_VIEW);
    if (id) g_signal_add_emission_hook(id, 0, load_changed, NULL, NULL);
    (void)klass;  /* kept for the life of the process */
}
