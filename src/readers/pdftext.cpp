#include "pdftext.h"

#include "nativefilename.h"

#include <QElapsedTimer>
#include <QFile>

extern "C" {
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
}

#include <cstddef>
#include <cstdlib>
#include <cstring>

using Status = DocumentText::Status;

// MuPDF reports errors with setjmp/longjmp. Everything between fz_try and
// fz_catch below therefore lives in these plain functions with plain locals
// only; the Qt side only ever sees their results.
namespace {

// Caps what MuPDF holds at once, so that a stream that inflates without end
// ends in an allocation failure (a catchable MuPDF error) instead of the OOM
// killer. Each block carries its size in front of it.
struct MemoryBudget {
    size_t used;
    size_t cap;
    int exceeded;
};

constexpr size_t header_size = alignof(std::max_align_t) > sizeof(size_t) ? alignof(std::max_align_t)
                                                                          : sizeof(size_t);

void *budget_malloc(void *user, size_t size)
{
    MemoryBudget *budget = static_cast<MemoryBudget *>(user);
    if (size > budget->cap - budget->used) {
        budget->exceeded = 1;
        return nullptr;
    }
    unsigned char *block = static_cast<unsigned char *>(std::malloc(size + header_size));
    if (!block)
        return nullptr;
    std::memcpy(block, &size, sizeof size);
    budget->used += size;
    return block + header_size;
}

void budget_free(void *user, void *pointer)
{
    if (!pointer)
        return;
    MemoryBudget *budget = static_cast<MemoryBudget *>(user);
    unsigned char *block = static_cast<unsigned char *>(pointer) - header_size;
    size_t size;
    std::memcpy(&size, block, sizeof size);
    budget->used -= size;
    std::free(block);
}

void *budget_realloc(void *user, void *pointer, size_t size)
{
    if (!pointer)
        return budget_malloc(user, size);
    if (size == 0) {
        budget_free(user, pointer);
        return nullptr;
    }
    MemoryBudget *budget = static_cast<MemoryBudget *>(user);
    unsigned char *block = static_cast<unsigned char *>(pointer) - header_size;
    size_t old_size;
    std::memcpy(&old_size, block, sizeof old_size);
    if (size > old_size && size - old_size > budget->cap - budget->used) {
        budget->exceeded = 1;
        return nullptr;
    }
    unsigned char *grown = static_cast<unsigned char *>(std::realloc(block, size + header_size));
    if (!grown)
        return nullptr;
    std::memcpy(grown, &size, sizeof size);
    budget->used = budget->used - old_size + size;
    return grown + header_size;
}

// A preview has no console: MuPDF's complaints about damaged files go nowhere.
void ignore_message(void *, const char *)
{
}

enum class Opened { Ok, Damaged, Encrypted };

Opened open_document(fz_context *ctx, const char *file_name, fz_document **document, int *pages,
                     int *repaired)
{
    Opened outcome = Opened::Ok;
    pdf_document *pdf = nullptr;
    fz_var(pdf);
    fz_var(outcome);
    fz_try(ctx)
    {
        // Opened as PDF whatever the file says it is: this reader reads nothing else.
        pdf = pdf_open_document(ctx, file_name);
        if (fz_needs_password(ctx, &pdf->super) && !fz_authenticate_password(ctx, &pdf->super, ""))
            outcome = Opened::Encrypted;
        else {
            *pages = fz_count_pages(ctx, &pdf->super);
            *repaired = pdf_was_repaired(ctx, pdf);
        }
    }
    fz_catch(ctx)
    {
        outcome = Opened::Damaged;
    }
    if (outcome != Opened::Ok) {
        if (pdf)
            fz_drop_document(ctx, &pdf->super);
        return outcome;
    }
    *document = &pdf->super;
    return outcome;
}

// The page's text as MuPDF's plain-text rendering (UTF-8), or null if the
// page cannot be read.
fz_buffer *page_text(fz_context *ctx, fz_document *document, int number)
{
    fz_page *page = nullptr;
    fz_stext_page *text = nullptr;
    fz_buffer *buffer = nullptr;
    fz_var(page);
    fz_var(text);
    fz_var(buffer);
    fz_try(ctx)
    {
        fz_stext_options options;
        std::memset(&options, 0, sizeof options);
        options.flags = FZ_STEXT_MEDIABOX_CLIP;
        page = fz_load_page(ctx, document, number);
        text = fz_new_stext_page_from_page(ctx, page, &options);
        buffer = fz_new_buffer_from_stext_page(ctx, text);
    }
    fz_always(ctx)
    {
        fz_drop_stext_page(ctx, text);
        fz_drop_page(ctx, page);
    }
    fz_catch(ctx)
    {
        fz_drop_buffer(ctx, buffer);
        buffer = nullptr;
    }
    return buffer;
}

} // namespace

DocumentText read_pdf(const QString &path, const TextBound &bound, const PdfLimits &limits)
{
    DocumentText result;
    {
        QFile file;
        if (!open_regular_document(file, path)) {
            result.status = Status::CannotOpen;
            return result;
        }
        // MuPDF would try to "repair" any file into a PDF; one that does not
        // even start like a PDF is not worth it. Readers accept the header
        // anywhere in the first KiB.
        if (!file.read(1024).contains("%PDF-")) {
            result.status = Status::Damaged;
            return result;
        }
    }

    MemoryBudget budget{0, limits.max_memory, 0};
    fz_alloc_context allocator{&budget, budget_malloc, budget_realloc, budget_free};
    fz_context *ctx = fz_new_context(&allocator, nullptr, limits.store_size);
    if (!ctx) {
        result.status = Status::TooLarge;
        return result;
    }
    fz_set_warning_callback(ctx, ignore_message, nullptr);
    fz_set_error_callback(ctx, ignore_message, nullptr);

    // Opened by its exact name: the check above found it by that name.
    const QByteArray file_name = native_file_name(path).value_or(QByteArray());
    fz_document *document = nullptr;
    int pages = 0;
    int repaired = 0;
    const Opened opened = open_document(ctx, file_name.constData(), &document, &pages, &repaired);
    if (opened != Opened::Ok) {
        result.status = budget.exceeded               ? Status::TooLarge
                        : opened == Opened::Encrypted ? Status::Encrypted
                                                      : Status::Damaged;
        fz_drop_context(ctx);
        return result;
    }

    if (pages == 0 && repaired) {
        // Nothing left of it after MuPDF's repair: a truncated or garbled
        // file, not a document that has no pages.
        result.status = Status::Damaged;
    } else {
        // Past a bound of ours, what the pages before it gave is still the
        // document's beginning; only a document that gave none is too large.
        const auto stop_over_bounds = [&result] {
            if (!result.has_text())
                result.status = Status::TooLarge;
            else
                result.goes_on = true;
        };
        TextTally tally(bound);
        qsizetype total = 0;
        int failed_in_a_row = 0;
        QElapsedTimer clock;
        clock.start();
        for (int number = 0; number < pages; ++number) {
            if (number == limits.max_pages) {
                stop_over_bounds();
                break;
            }
            fz_buffer *buffer = page_text(ctx, document, number);
            if (budget.exceeded) {
                fz_drop_buffer(ctx, buffer);
                stop_over_bounds();
                break;
            }
            // Each page that fails can send MuPDF through the whole file
            // again; a broken page tree claiming thousands of pages would keep
            // the window waiting for minutes.
            failed_in_a_row = buffer ? 0 : failed_in_a_row + 1;
            if (failed_in_a_row > limits.max_failed_pages_in_a_row) {
                fz_drop_buffer(ctx, buffer);
                result.status = Status::Damaged;
                break;
            }
            // MuPDF offers no bound on its work per page (a looping page tree
            // is looked through again for every page), so the preview, which
            // the window waits for, gets a bound in time.
            if (clock.hasExpired(limits.max_milliseconds)) {
                fz_drop_buffer(ctx, buffer);
                stop_over_bounds();
                break;
            }
            // A page MuPDF cannot read stays an empty page: the others still show.
            QString text;
            if (buffer) {
                unsigned char *data = nullptr;
                const size_t size = fz_buffer_storage(ctx, buffer, &data);
                text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
                fz_drop_buffer(ctx, buffer);
            }
            total += text.size();
            if (total > limits.max_text) {
                stop_over_bounds();
                break;
            }
            tally.add(text);
            result.texts.append(text);
            // The pages after it are never laid out: that is where a long
            // document's time would go.
            if (tally.full()) {
                result.goes_on = number + 1 < pages;
                break;
            }
        }
    }
    if (result.status != Status::Ok)
        result.texts.clear();
    fz_drop_document(ctx, document);
    fz_drop_context(ctx);
    return result;
}
