// Reads Java source paths (one a line) on standard input and writes one JSON
// line per file with the type declarations the JDK's own parser sees: kind,
// name, first and last line, and the methods and constructors with their
// parameter names, shaped by the index's rules: nested member types come
// before the type that holds them, enums list neither members nor nested
// types, annotation types list no elements, compact record constructors and
// variable-arity parameters are left out, and local and anonymous classes are
// not read. A file that does not parse gives {"file":…,"error":true}.
//
//   java tools/javaast/JavaTree.java < list > out.jsonl
//   java tools/javaast/JavaTree.java --extract ZIP DIR PREFIX STRIDE > out.jsonl
//     first writes every STRIDE-th ".java" entry of ZIP under PREFIX (in name
//     order) into DIR, then reads those files.
import com.sun.source.tree.*;
import com.sun.source.util.*;
import java.io.*;
import java.net.URI;
import java.nio.charset.StandardCharsets;
import java.nio.file.*;
import java.util.*;
import javax.lang.model.element.Name;
import javax.tools.*;

public class JavaTree {
  static String q(String s) {
    StringBuilder b = new StringBuilder("\"");
    for (char c : s.toCharArray()) {
      if (c == '"' || c == '\\') b.append('\\').append(c);
      else if (c < 0x20) b.append(String.format("\\u%04x", (int) c));
      else b.append(c);
    }
    return b.append('"').toString();
  }

  static String kindOf(ClassTree c) {
    switch (c.getKind()) {
      case INTERFACE: return "interface";
      case ENUM: return "enum";
      case ANNOTATION_TYPE: return "type";
      default: return "class";
    }
  }

  static List<String> extract(String zip, String dir, String prefix, int stride) throws IOException {
    List<String> written = new ArrayList<>();
    try (java.util.zip.ZipFile z = new java.util.zip.ZipFile(zip)) {
      List<String> names = new ArrayList<>();
      z.stream().forEach(e -> { if (e.getName().startsWith(prefix) && e.getName().endsWith(".java")) names.add(e.getName()); });
      Collections.sort(names);
      for (int i = 0; i < names.size(); i += stride) {
        Path to = Paths.get(dir, names.get(i));
        Files.createDirectories(to.getParent());
        try (InputStream is = z.getInputStream(z.getEntry(names.get(i)))) {
          Files.copy(is, to, StandardCopyOption.REPLACE_EXISTING);
        }
        written.add(to.toString());
      }
    }
    return written;
  }

  public static void main(String[] args) throws Exception {
    Iterator<String> paths;
    if (args.length == 5 && args[0].equals("--extract")) {
      paths = extract(args[1], args[2], args[3], Integer.parseInt(args[4])).iterator();
    } else {
      BufferedReader in = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8));
      paths = in.lines().iterator();
    }
    JavaCompiler javac = ToolProvider.getSystemJavaCompiler();
    PrintStream out = new PrintStream(new FileOutputStream(FileDescriptor.out), false, "UTF-8");
    while (paths.hasNext()) {
      String path = paths.next();
      if (path.isEmpty()) continue;
      final String src = new String(Files.readAllBytes(Paths.get(path)), StandardCharsets.UTF_8);
      JavaFileObject fo = new SimpleJavaFileObject(URI.create("string:///F.java"), JavaFileObject.Kind.SOURCE) {
        @Override public CharSequence getCharContent(boolean ignore) { return src; }
      };
      DiagnosticCollector<JavaFileObject> diags = new DiagnosticCollector<>();
      JavacTask task = (JavacTask) javac.getTask(null, null, diags, List.of("-proc:none"), null, List.of(fo));
      CompilationUnitTree cu;
      try {
        cu = task.parse().iterator().next();
      } catch (Throwable t) {
        out.println("{\"file\":" + q(path) + ",\"error\":true}");
        continue;
      }
      boolean bad = diags.getDiagnostics().stream().anyMatch(d -> d.getKind() == Diagnostic.Kind.ERROR);
      if (bad) {
        out.println("{\"file\":" + q(path) + ",\"error\":true}");
        continue;
      }
      SourcePositions pos = Trees.instance(task).getSourcePositions();
      LineMap lines = cu.getLineMap();
      StringBuilder types = new StringBuilder();
      for (Tree t : cu.getTypeDecls()) if (t instanceof ClassTree) visit((ClassTree) t, cu, pos, lines, src, types);
      StringBuilder imports = new StringBuilder();
      for (ImportTree it : cu.getImports()) {
        if (imports.length() > 0) imports.append(',');
        imports.append(q(it.getQualifiedIdentifier().toString()));
      }
      out.println("{\"file\":" + q(path) + ",\"imports\":[" + imports + "],\"types\":[" + types + "]}");
    }
    out.flush();
  }

  static long line(LineMap lines, long p) { return lines.getLineNumber(p); }

  static void visit(ClassTree c, CompilationUnitTree cu, SourcePositions pos, LineMap lines, String src, StringBuilder types) {
    String kind = kindOf(c);
    StringBuilder methods = new StringBuilder();
    for (Tree m : c.getMembers()) {
      if (m instanceof ClassTree) {
        if (!kind.equals("enum")) visit((ClassTree) m, cu, pos, lines, src, types);
        continue;
      }
      if (!(m instanceof MethodTree) || kind.equals("enum") || kind.equals("type")) continue;
      MethodTree mt = (MethodTree) m;
      long start = pos.getStartPosition(cu, mt), end = pos.getEndPosition(cu, mt);
      boolean ctor = mt.getName().contentEquals("<init>");
      String name = ctor ? c.getSimpleName().toString() : mt.getName().toString();
      if (ctor && kind.equals("class")) {
        // A compact record constructor has no parameter list of its own.
        int at = src.indexOf(name, (int) start);
        int brace = src.indexOf('{', at);
        if (at >= 0 && brace >= 0 && src.substring(at + name.length(), brace).indexOf('(') < 0) continue;
      }
      StringBuilder params = new StringBuilder();
      for (VariableTree p : mt.getParameters()) {
        long ps = pos.getStartPosition(cu, p), pe = pos.getEndPosition(cu, p);
        if (ps >= 0 && pe > ps && src.substring((int) ps, (int) pe).contains("...")) continue;
        if (params.length() > 0) params.append(',');
        params.append(q(p.getName().toString()));
      }
      if (methods.length() > 0) methods.append(',');
      methods.append("{\"name\":" + q(name) + ",\"kind\":\"" + (ctor ? "constructor" : "method") + "\",\"line\":" + line(lines, start) + ",\"end\":" + line(lines, end) + ",\"params\":[" + params + "]}");
    }
    long start = pos.getStartPosition(cu, c), end = pos.getEndPosition(cu, c);
    if (types.length() > 0) types.append(',');
    types.append("{\"name\":" + q(c.getSimpleName().toString()) + ",\"kind\":\"" + kind + "\",\"line\":" + line(lines, start) + ",\"end\":" + line(lines, end) + ",\"methods\":[" + methods + "]}");
  }
}
