/*
 * Turns a compile-time list of texts into one hash table and serves it by exact name. Each row of
 * the list yields three table entries, one per language, so a lookup needs no separate language
 * argument. Callers go through texts(), which builds the table on its first call; nothing alters
 * it afterwards.
 */
#include "config.h"

namespace config {
namespace {

// Plain UTF-16 literals keep the list constexpr; they become QString only when the table is built.
struct Entry {
    const char16_t *key;
    const char16_t *portuguese;
    const char16_t *english;
    const char16_t *spanish;
};

// One row per key, in the three languages.
constexpr Entry ENTRIES[] = {
    {u"TituloHeader", u"Lumeira - Suas Imagens, sua história", u"Lumeira \u2013 Your Images, Your Story",
     u"Lumeira \u2013 Tus Imágenes, tu historia"},
    {u"Origem", u"Origem:", u"Source:", u"Origen:"},
    {u"Diretorio", u"Pasta Destino:", u"Destination Folder:", u"Carpeta de Destino:"},
    {u"Selecione", u"Selecionar Pasta", u"Select Folder", u"Seleccionar Carpeta"},
    {u"SelecionarArquivo", u"Selecionar Arquivo", u"Select File", u"Seleccionar Archivo"},
    {u"Backup", u"Executar", u"Run", u"Ejecutar"},
    {u"Erro", u"Erro", u"Error", u"Error"},
    {u"NenhumZip", u"Nenhum arquivo ZIP encontrado.", u"No ZIP files found.",
     u"No se encontraron archivos ZIP."},
    {u"Inicio", u"Início", u"Start", u"Inicio"},
    {u"Fim", u"Fim", u"End", u"Fin"},
    {u"Sucesso", u"Sucesso", u"Success", u"Éxito"},
    {u"ErroConexao", u"Não foi possível conectar: {0}", u"Unable to connect: {0}",
     u"No fue posible conectar: {0}"},
    {u"SelecioneOrigemDestino", u"Selecione a origem e o destino.", u"Select source and destination.",
     u"Seleccione origen y destino."},
    {u"ImportacaoSucessoMsg", u"Importação realizada com sucesso. Pressione OK para retornar.",
     u"Import completed successfully. Press OK to return.",
     u"Importación realizada con éxito. Presione OK para volver."},
};

}  // namespace

TextsTable::TextsTable() {
    for (const Entry &entry : ENTRIES) {
        // The row "Origem" gives pOrigem = "Origem:", iOrigem = "Source:" and eOrigem = "Origen:".
        const QString key = QString::fromUtf16(entry.key);
        entries_.insert(QStringLiteral("p") + key, QString::fromUtf16(entry.portuguese));
        entries_.insert(QStringLiteral("i") + key, QString::fromUtf16(entry.english));
        entries_.insert(QStringLiteral("e") + key, QString::fromUtf16(entry.spanish));
    }
    // This name has no language letter and repeats the Portuguese text. It must follow the loop:
    // before it, the lookup would find nothing and store an empty string.
    entries_.insert(QStringLiteral("mensagem_erro_zip_atual"), entries_.value(QStringLiteral("pNenhumZip")));
}

QString TextsTable::get(const QString &name, const QString &fallback) const {
    return entries_.value(name, fallback);
}

const TextsTable &texts() {
    // The language guarantees a single construction even when several threads make the first call
    // together.
    static const TextsTable table;
    return table;
}

}  // namespace config
