# The stand-in SDK's secondary loader, the code part of the bootloader image
# (linked at 0x4C010, right after the image header).
#
# The loader's transport protocol (slot table, frames, acknowledgement through
# the host sync mark, the all-0xFF execute sentinel) is served by the device
# model on the loader's behalf, and only once it has checked that the bytes
# installed at 0x4C000 are this image intact. What runs here is the loader's
# idle loop: it waits on the loader's sync zone until the device starts the
# loaded program at 0x4C010 over it.
        .text
        .global tile_loader_entry
        .type tile_loader_entry, @function
tile_loader_entry:
        setzi r0, 0
.Lidle:
        sync 1                  # zone 1: loader handshake with the host
        brz r0, .Lidle
        .size tile_loader_entry, .-tile_loader_entry
