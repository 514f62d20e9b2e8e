#pragma once

namespace tallyfern {

// The program runs all day and only now and then needs a large buffer: a captured frame once
// per block, the queued screenshots when the list changes, an upload. Buffers of a megabyte or
// more are mapped for their own use and go back to the system as soon as they are freed,
// instead of staying in the heap for the rest of the day. Call once at process start.
void return_large_buffers_promptly();

// Hands the heap's free pages back to the system, in every thread's arena. Called after the
// work that needs tens of megabytes for a moment: a capture, a sync pass.
void return_free_memory();

}  // namespace tallyfern
