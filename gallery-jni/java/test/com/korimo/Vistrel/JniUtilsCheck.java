package com.korimo.Vistrel;

import java.io.ByteArrayOutputStream;
import java.io.File;
import java.io.FileDescriptor;
import java.io.FileInputStream;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.RandomAccessFile;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

/**
 * Drives libvistreljni through JniUtils inside a real virtual machine:
 * failure values for missing, stale and forged handles, EXIF reading and
 * rotation, scans and copies, GIF decoding and drawing. Prints every failed
 * check and exits with status 1 when there was any.
 */
public final class JniUtilsCheck {
    private static final List<String> failures = new ArrayList<>();

    private static void check(boolean ok, String what) {
        if (!ok) {
            failures.add(what);
            System.out.println("FAIL: " + what);
        }
    }

    // ---- JPEG building ----

    private static byte[] segment(int marker, byte[] data) {
        ByteArrayOutputStream o = new ByteArrayOutputStream();
        o.write(0xFF);
        o.write(marker);
        o.write((data.length + 2) >> 8);
        o.write(data.length + 2);
        o.writeBytes(data);
        return o.toByteArray();
    }

    private static byte[] bytes(int... v) {
        byte[] b = new byte[v.length];
        for (int i = 0; i < v.length; i++) b[i] = (byte) v[i];
        return b;
    }

    /** A grey 16x8 baseline JPEG; app1 (may be null) goes right after the start of image. */
    private static byte[] jpeg(byte[] app1, boolean withFrame) {
        ByteArrayOutputStream o = new ByteArrayOutputStream();
        o.writeBytes(bytes(0xFF, 0xD8));
        if (app1 != null) o.writeBytes(segment(0xE1, app1));
        byte[] dqt = new byte[65];
        Arrays.fill(dqt, (byte) 1);
        dqt[0] = 0;
        o.writeBytes(segment(0xDB, dqt));
        if (withFrame) o.writeBytes(segment(0xC0, bytes(8, 0, 8, 0, 16, 1, 1, 0x11, 0)));
        for (int cls : new int[] {0x00, 0x10}) {
            byte[] dht = new byte[18];
            dht[0] = (byte) cls;
            dht[1] = 1;
            o.writeBytes(segment(0xC4, dht));
        }
        o.writeBytes(segment(0xDA, bytes(1, 1, 0, 0, 63, 0)));
        o.writeBytes(bytes(0x0F, 0xFF, 0xD9));  // two blocks of "0" "0", padded with ones
        return o.toByteArray();
    }

    /**
     * Big-endian EXIF block: IFD0 with orientation 6, Make "Cam", thumbnail
     * offset and length, a GPS pointer; ExposureTime 1/250 and ISO 100; a GPS
     * directory with latitude 12/1 30/1 4500/100; a 4-byte thumbnail.
     */
    private static byte[] exifBlock() {
        return bytes(
            'E', 'x', 'i', 'f', 0, 0,
            'M', 'M', 0, 42, 0, 0, 0, 8,          // "MM", 42, IFD0 at 8
            0, 7,                                  // 7 entries, then the next offset at 94
            0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, 6, 0, 0,        // orientation SHORT 6
            0x01, 0x0F, 0, 2, 0, 0, 0, 4, 'C', 'a', 'm', 0,  // Make ASCII 4 "Cam"
            0x82, 0x9A, 0, 5, 0, 0, 0, 1, 0, 0, 0, 98,       // ExposureTime RATIONAL at 98
            0x88, 0x27, 0, 3, 0, 0, 0, 1, 0, 100, 0, 0,      // ISO SHORT 100
            0x02, 0x01, 0, 4, 0, 0, 0, 1, 0, 0, 0, 106,      // thumbnail offset 106
            0x02, 0x02, 0, 4, 0, 0, 0, 1, 0, 0, 0, 4,        // thumbnail length 4
            0x88, 0x25, 0, 4, 0, 0, 0, 1, 0, 0, 0, 110,      // GPS directory at 110
            0, 0, 0, 0,                                      // no next directory
            0, 0, 0, 1, 0, 0, 0, 250,                        // 98: 1/250
            0xFF, 0xD8, 0xFF, 0xD9,                          // 106: thumbnail
            0, 1,                                            // 110: GPS, 1 entry
            0x00, 0x02, 0, 5, 0, 0, 0, 3, 0, 0, 0, 128,      // latitude RATIONAL x3 at 128
            0, 0, 0, 0,                                      // no next directory
            0, 0, 0, 12, 0, 0, 0, 1,                         // 128: 12/1
            0, 0, 0, 30, 0, 0, 0, 1,                         // 30/1
            0, 0, 0x11, 0x94, 0, 0, 0, 100);                 // 4500/100
    }

    // ---- GIF building ----

    private static byte[] packCodes(int minCodeSize, int[] codes, int[] bits) {
        ByteArrayOutputStream stream = new ByteArrayOutputStream();
        int acc = 0, n = 0;
        for (int i = 0; i < codes.length; i++) {
            acc |= codes[i] << n;
            n += bits[i];
            while (n >= 8) {
                stream.write(acc & 0xFF);
                acc >>>= 8;
                n -= 8;
            }
        }
        if (n > 0) stream.write(acc & 0xFF);
        byte[] s = stream.toByteArray();
        ByteArrayOutputStream o = new ByteArrayOutputStream();
        o.write(minCodeSize);
        o.write(s.length);
        o.writeBytes(s);
        o.write(0);
        return o.toByteArray();
    }

    /** 2x2 screen, 4 colours (black, red, green, blue), background blue; two frames. */
    private static byte[] gif() {
        ByteArrayOutputStream o = new ByteArrayOutputStream();
        o.writeBytes(bytes('G', 'I', 'F', '8', '9', 'a', 2, 0, 2, 0, 0x81, 3, 0));
        o.writeBytes(bytes(0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255));
        // Frame 0: delay 25 cs, disposal 2, full 2x2 of indexes 1 2 2 1.
        o.writeBytes(bytes(0x21, 0xF9, 4, 2 << 2, 25, 0, 0, 0));
        o.writeBytes(bytes(0x2C, 0, 0, 0, 0, 2, 0, 2, 0, 0));
        o.writeBytes(packCodes(2, new int[] {4, 1, 2, 2, 1, 5}, new int[] {3, 3, 3, 3, 4, 4}));
        // Frame 1: no control, 1x1 at (1,1), index 0.
        o.writeBytes(bytes(0x2C, 1, 0, 1, 0, 1, 0, 1, 0, 0));
        o.writeBytes(packCodes(2, new int[] {4, 0, 5}, new int[] {3, 3, 3}));
        o.write(0x3B);
        return o.toByteArray();
    }

    /** The animation of gif() with a comment of `size` bytes before its first frame. */
    private static byte[] gifWithComment(int size) {
        byte[] plain = gif();
        ByteArrayOutputStream o = new ByteArrayOutputStream();
        o.write(plain, 0, 25);  // header, screen descriptor, global table
        o.writeBytes(bytes(0x21, 0xFE));
        for (int left = size; left > 0; left -= 255) {
            int n = Math.min(255, left);
            o.write(n);
            o.writeBytes(new byte[n]);
        }
        o.write(0);
        o.write(plain, 25, plain.length - 25);
        return o.toByteArray();
    }

    private static File fifo(File dir, String name) throws Exception {
        File f = new File(dir, name);
        Process p = new ProcessBuilder("mkfifo", f.getPath()).start();
        check(p.waitFor() == 0, "mkfifo " + name);
        return f;
    }

    /**
     * Runs a call that must not block on the FIFO `fifo`; returns its result.
     * When it still runs after the deadline the check fails and the FIFO is
     * opened for reading and writing at once (which never blocks), so that a
     * call blocked on either end goes on.
     */
    private static int withoutBlocking(java.util.function.IntSupplier call, File fifo, String what) throws Exception {
        int[] result = {-1};
        Thread t = new Thread(() -> result[0] = call.getAsInt());
        t.start();
        t.join(10000);
        if (t.isAlive()) {
            check(false, what + " blocks");
            try (RandomAccessFile unblock = new RandomAccessFile(fifo, "rw")) {
                t.join(1000);
            }
            t.join();
        }
        return result[0];
    }

    private static File write(File dir, String name, byte[] data) throws IOException {
        File f = new File(dir, name);
        Files.write(f.toPath(), data);
        return f;
    }

    // ---- Checks ----

    private static void handleChecks() {
        // 0, forged and never-issued handles give every method's failure value.
        for (int h : new int[] {0, -1, 1, 0x10001, 0x7FFFFFFF, 12345678}) {
            String t = " for handle " + h;
            check(JniUtils.exifGetImageSize(h) == 0, "exifGetImageSize" + t);
            check(JniUtils.exifGetThumbnail(h) == null, "exifGetThumbnail" + t);
            check(JniUtils.exifGetDegrees(h) == 0, "exifGetDegrees" + t);
            check(JniUtils.exifSetDegrees(h, 90) == 0, "exifSetDegrees" + t);
            check(JniUtils.exifGetValue(h, 0x010F, false) == null, "exifGetValue" + t);
            check(JniUtils.exifGet3RealValue(h, 2, true) == null, "exifGet3RealValue" + t);
            JniUtils.exifClose(h);
            check(JniUtils.gifGetImageSize(h) == 0, "gifGetImageSize" + t);
            check(JniUtils.gifGetFrameCount(h) == 0, "gifGetFrameCount" + t);
            JniUtils.gifSetBkColor(h, 0xFF00FF00);
            check(JniUtils.gifDecodeFrame(h, 0, h) == 0, "gifDecodeFrame" + t);
            check(JniUtils.gifDrawFrame(h, 0, h, new int[4]) == 0, "gifDrawFrame" + t);
            JniUtils.gifFreeBuffer(h);
            JniUtils.gifClose(h);
        }
        check(JniUtils.exifOpen(null, true) == 0, "exifOpen(null)");
        check(JniUtils.exifOpenFD(null) == 0, "exifOpenFD(null)");
        check(JniUtils.exifOpenFD(new FileDescriptor()) == 0, "exifOpenFD(invalid)");
        check(JniUtils.gifOpenFD(null) == 0, "gifOpenFD(null)");
        check(JniUtils.gifAllocBuffer(0) == 0, "gifAllocBuffer(0)");
        check(JniUtils.gifAllocBuffer(-5) == 0, "gifAllocBuffer(-5)");
        check(JniUtils.fsCopyFD(null, null) == 0, "fsCopyFD(null)");
        check(JniUtils.fsCopyFile(null, "/tmp/x") == 0, "fsCopyFile(null)");
        check(JniUtils.fsGetFileTime(null) == 0, "fsGetFileTime(null)");
        check(JniUtils.fsScanPictures(null, 1) == null, "fsScanPictures(null)");
        check(JniUtils.fsScanFolders(null, 0) == null, "fsScanFolders(null)");
    }

    private static void exifChecks(File dir) throws Exception {
        File pic = write(dir, "pic.jpg", jpeg(exifBlock(), true));
        int p = JniUtils.exifOpen(pic.getPath(), true);
        check(p != 0, "exifOpen read-only");
        check(JniUtils.exifGetDegrees(p) == 90, "degrees of orientation 6");
        long size = JniUtils.exifGetImageSize(p);
        check((size & 0xFFFFFFFFL) == 16 && (size >>> 32) == 8, "image size " + Long.toHexString(size));
        Object make = JniUtils.exifGetValue(p, 0x010F, false);
        check(make instanceof byte[] && new String((byte[]) make, StandardCharsets.US_ASCII).equals("Cam"), "Make");
        Object exposure = JniUtils.exifGetValue(p, 0x829A, false);
        check(exposure instanceof Double && (Double) exposure == 0.004, "ExposureTime " + exposure);
        Object iso = JniUtils.exifGetValue(p, 0x8827, false);
        check(iso instanceof Integer && (Integer) iso == 100, "ISO " + iso);
        check(JniUtils.exifGetValue(p, 0x8827, true) == null, "ISO is not a GPS tag");
        check(JniUtils.exifGetValue(p, 0x1234, false) == null, "missing tag");
        check(JniUtils.exifGetValue(p, -1, false) == null, "negative tag");
        double[] lat = JniUtils.exifGet3RealValue(p, 0x0002, true);
        check(lat != null && lat.length == 3 && lat[0] == 12 && lat[1] == 30 && lat[2] == 45, "GPS latitude");
        check(JniUtils.exifGet3RealValue(p, 0x829A, false) == null, "one rational is not three");
        byte[] thumb = JniUtils.exifGetThumbnail(p);
        check(Arrays.equals(thumb, bytes(0xFF, 0xD8, 0xFF, 0xD9)), "thumbnail");
        check(JniUtils.exifSetDegrees(p, 180) == 0, "read-only parser does not rewrite");
        check(JniUtils.gifGetFrameCount(p) == 0, "EXIF handle used as a GIF handle");
        JniUtils.exifClose(p);
        check(JniUtils.exifGetDegrees(p) == 0, "closed handle is stale");
        JniUtils.exifClose(p);  // closing twice is harmless

        // Through a descriptor: the position is put back.
        try (FileInputStream in = new FileInputStream(pic)) {
            in.skip(5);
            int q = JniUtils.exifOpenFD(in.getFD());
            check(q != 0, "exifOpenFD");
            check(in.getChannel().position() == 5, "descriptor position after exifOpenFD");
            check(JniUtils.exifGetDegrees(q) == 90, "degrees through descriptor");
            check(JniUtils.exifSetDegrees(q, 90) == 0, "descriptor parser is read-only");
            JniUtils.exifClose(q);
        }

        // Rotation in place, then read back.
        int w = JniUtils.exifOpen(pic.getPath(), false);
        check(w != 0, "exifOpen writable");
        check(JniUtils.exifSetDegrees(w, -90) == 1, "exifSetDegrees(-90)");
        check(JniUtils.exifGetDegrees(w) == 270, "degrees after rotation");
        JniUtils.exifClose(w);
        int r = JniUtils.exifOpen(pic.getPath(), true);
        check(JniUtils.exifGetDegrees(r) == 270, "rotation read back");
        JniUtils.exifClose(r);

        // A file without EXIF: read-only open fails, writable open rotates it.
        File plain = write(dir, "plain.jpg", jpeg(null, true));
        check(JniUtils.exifOpen(plain.getPath(), true) == 0, "read-only open without EXIF");
        int g = JniUtils.exifOpen(plain.getPath(), false);
        check(g != 0 && JniUtils.exifSetDegrees(g, 90) == 1, "rotate a file without EXIF");
        JniUtils.exifClose(g);
        int g2 = JniUtils.exifOpen(plain.getPath(), true);
        check(JniUtils.exifGetDegrees(g2) == 90, "gained orientation read back");
        JniUtils.exifClose(g2);

        // A FIFO named like a picture is no file: refused without waiting for a writer.
        File pipe = fifo(dir, "pipe.jpg");
        for (boolean readOnly : new boolean[] {true, false}) {
            int h = withoutBlocking(() -> JniUtils.exifOpen(pipe.getPath(), readOnly), pipe, "exifOpen of a FIFO");
            check(h == 0, "exifOpen of a FIFO, read-only " + readOnly);
            JniUtils.exifClose(h);
        }

        // No frame header: size 0.
        File noFrame = write(dir, "noframe.jpg", jpeg(exifBlock(), false));
        int n = JniUtils.exifOpen(noFrame.getPath(), true);
        check(n != 0 && JniUtils.exifGetImageSize(n) == 0, "size without frame header");
        JniUtils.exifClose(n);
        check(JniUtils.exifOpen(new File(dir, "missing.jpg").getPath(), true) == 0, "missing file");
    }

    private static void fileChecks(File dir) throws Exception {
        File pics = new File(dir, "pics");
        pics.mkdir();
        new File(pics, "holiday").mkdir();
        write(pics, "a.jpg", new byte[] {1});
        write(pics, "b.MP4", new byte[] {2});
        write(pics, "c.txt", new byte[] {3});
        Process mk = new ProcessBuilder("sh", "-c", "touch \"$0/$(printf 'bad\\377name.jpg')\"", pics.getPath()).start();
        check(mk.waitFor() == 0, "make a file with a non-UTF-8 name");
        JniUtils.fsInitExtensions("/Ijpg/Vmp4");
        String listing = JniUtils.fsScanPictures(pics.getPath(), 1);
        check(listing != null && listing.endsWith("/3") && listing.contains("/Dholiday") && listing.contains("/Ia.jpg")
                && listing.contains("/Vb.MP4") && listing.contains("/Ibad\uFFFDname.jpg") && !listing.contains("c.txt"),
              "fsScanPictures: " + listing);
        String folders = JniUtils.fsScanFolders(pics.getPath(), 0);
        check("/Dholiday".equals(folders), "fsScanFolders: " + folders);
        File empty = new File(dir, "empty");
        empty.mkdir();
        check(JniUtils.fsScanPictures(empty.getPath(), 0) == null, "empty folder gives null");
        check("".equals(JniUtils.fsScanPictures(empty.getPath(), 1)), "empty folder with 0x01 gives empty text");

        File many = new File(dir, "many");
        many.mkdir();
        for (int i = 0; i < 610; i++) write(many, "p" + i + ".jpg", new byte[0]);
        JniUtils.fsCancelScan(true);
        check(JniUtils.fsScanPictures(many.getPath(), 1) == null, "cancelled scan gives null");
        JniUtils.fsCancelScan(false);
        String all = JniUtils.fsScanPictures(many.getPath(), 1);
        check(all != null && all.endsWith("/610"), "scan after cancel is cleared");

        File src = write(dir, "src.bin", "hello world".getBytes(StandardCharsets.US_ASCII));
        File dst = new File(dir, "dst.bin");
        check(JniUtils.fsCopyFile(src.getPath(), dst.getPath()) == 1, "fsCopyFile");
        check(Arrays.equals(Files.readAllBytes(dst.toPath()), Files.readAllBytes(src.toPath())), "copied bytes");
        check(JniUtils.fsCopyFile(src.getPath(), src.getPath()) == 0, "copy onto itself is refused");
        check(Files.readAllBytes(src.toPath()).length == 11, "source kept after refused self-copy");
        src.setLastModified(1500000000000L);
        check(JniUtils.fsGetFileTime(src.getPath()) == 1500000000, "fsGetFileTime");
        check(JniUtils.fsGetFileTime(new File(dir, "nope").getPath()) == 0, "fsGetFileTime of a missing file");

        // A source that cannot be read leaves the destination as it was.
        File folder = new File(dir, "folder");
        folder.mkdir();
        File pipe = fifo(dir, "pipe.bin");
        for (File from : new File[] {folder, pipe}) {
            int r = withoutBlocking(() -> JniUtils.fsCopyFile(from.getPath(), dst.getPath()), pipe, "fsCopyFile from " + from.getName());
            check(r == 0, "fsCopyFile from " + from.getName());
            check(Arrays.equals(Files.readAllBytes(dst.toPath()), Files.readAllBytes(src.toPath())), "destination kept after copying " + from.getName());
        }
        check(withoutBlocking(() -> JniUtils.fsCopyFile(src.getPath(), pipe.getPath()), pipe, "fsCopyFile to a FIFO") == 0, "fsCopyFile to a FIFO");

        File dst2 = new File(dir, "dst2.bin");
        try (FileInputStream in = new FileInputStream(src); FileOutputStream out = new FileOutputStream(dst2)) {
            in.skip(6);
            check(JniUtils.fsCopyFD(in.getFD(), out.getFD()) == 1, "fsCopyFD");
            check(in.getChannel().position() == 6, "source position put back");
            check(out.getChannel().position() == 0, "destination position put back");
        }
        check(new String(Files.readAllBytes(dst2.toPath()), StandardCharsets.US_ASCII).equals("world"), "fsCopyFD bytes");
    }

    private static void gifChecks(File dir) throws IOException {
        File f = write(dir, "anim.gif", gif());
        try (RandomAccessFile raf = new RandomAccessFile(f, "r")) {
            raf.seek(3);
            int g = JniUtils.gifOpenFD(raf.getFD());
            check(g != 0, "gifOpenFD");
            check(raf.getFilePointer() == 3, "descriptor position after gifOpenFD");
            check(JniUtils.gifGetImageSize(g) == (2L | (2L << 32)), "gif size");
            check(JniUtils.gifGetFrameCount(g) == 2, "frame count");
            int small = JniUtils.gifAllocBuffer(3);
            int buf = JniUtils.gifAllocBuffer(4);
            check(buf != 0 && small != 0, "gifAllocBuffer");
            check(JniUtils.gifDecodeFrame(g, 0, small) == 0, "buffer smaller than the frame is refused");
            check(JniUtils.gifDecodeFrame(g, 2, buf) == 0, "frame past the end");
            check(JniUtils.gifDecodeFrame(g, -1, buf) == 0, "negative frame");
            check(JniUtils.gifDecodeFrame(g, 0, g) == 0, "image handle used as a buffer");
            int[] px = new int[4];
            check(JniUtils.gifDecodeFrame(g, 0, buf) == 250, "delay of frame 0");
            check(JniUtils.gifDrawFrame(g, 0, buf, px) == 1, "draw frame 0");
            check(Arrays.equals(px, new int[] {0xFFFF0000, 0xFF00FF00, 0xFF00FF00, 0xFFFF0000}), "frame 0 pixels " + Arrays.toString(px));
            check(JniUtils.gifDrawFrame(g, 0, buf, new int[3]) == 0, "pixel array smaller than the screen");
            JniUtils.gifSetBkColor(g, 0x11223344);
            check(JniUtils.gifDecodeFrame(g, 1, buf) == 100, "frame without control plays 100 ms");
            check(JniUtils.gifDrawFrame(g, 1, buf, px) == 1, "draw frame 1");
            // Frame 0 had disposal 2: its area became the background before frame 1.
            check(Arrays.equals(px, new int[] {0x11223344, 0x11223344, 0x11223344, 0xFF000000}), "frame 1 pixels " + Arrays.toString(px));
            JniUtils.gifFreeBuffer(small);
            JniUtils.gifFreeBuffer(buf);
            check(JniUtils.gifDecodeFrame(g, 0, buf) == 0, "freed buffer is stale");
            JniUtils.gifClose(g);
            check(JniUtils.gifGetFrameCount(g) == 0, "closed image is stale");
        }
        // Shortened by someone else after the open: the frames still decode and draw.
        File big = write(dir, "big.gif", gifWithComment(256 * 1024));
        try (RandomAccessFile raf = new RandomAccessFile(big, "rw")) {
            int g = JniUtils.gifOpenFD(raf.getFD());
            check(g != 0, "gifOpenFD of a GIF with a long comment");
            raf.setLength(0);
            int buf = JniUtils.gifAllocBuffer(4);
            int[] px = new int[4];
            check(JniUtils.gifDecodeFrame(g, 0, buf) == 250, "decode after the file was shortened");
            check(JniUtils.gifDrawFrame(g, 0, buf, px) == 1, "draw after the file was shortened");
            check(Arrays.equals(px, new int[] {0xFFFF0000, 0xFF00FF00, 0xFF00FF00, 0xFFFF0000}), "pixels after the file was shortened " + Arrays.toString(px));
            JniUtils.gifFreeBuffer(buf);
            JniUtils.gifClose(g);
        }
        File junk = write(dir, "junk.gif", bytes('G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, 0x2C, 9));
        try (FileInputStream in = new FileInputStream(junk)) {
            check(JniUtils.gifOpenFD(in.getFD()) == 0, "GIF without a whole frame");
        }
    }

    public static void main(String[] args) throws Exception {
        File dir = Files.createTempDirectory("vistrel-jvm").toFile();
        try {
            handleChecks();
            exifChecks(dir);
            fileChecks(dir);
            gifChecks(dir);
        } finally {
            new ProcessBuilder("rm", "-rf", dir.getPath()).start().waitFor();
        }
        if (!failures.isEmpty()) {
            System.out.println(failures.size() + " check(s) failed");
            System.exit(1);
        }
        System.out.println("all checks passed");
    }
}
